// Self-upgrade: fetches a new build over HTTPS, verifies it by its SHA-256 digest, installs it
// under the data directory and hands its path to the main loop, which replaces the process.
// Every operation is safe to run concurrently; two upgrades share only an install path of the
// same digest and the hand-off queue.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/bounded_queue.h"
#include "util/status.h"

namespace quelby {

// The vendor's repository domain, fixed at build time; upgrade URLs must name it.
extern const std::string_view gUpgradeRepositoryDomain;

// Paths of verified, installed builds, from the upgrade command to the main loop. Capacity 1.
// Only the Agent names it: it hands it to the upgrade and to the main loop.
extern BoundedQueue<std::string> gUpgradeRequests;

// Largest build that can be verified (10^9 bytes); a larger download is refused.
inline constexpr std::int64_t kUpgradeSizeLimit = 1'000'000'000;

using Sha256Digest = std::array<unsigned char, 32>;

// Lower-case hexadecimal form, the form expected digests are compared with.
std::string Sha256Hex(const Sha256Digest& digest);

// How a download is made. The process runs with the defaults; tests point it at a loopback
// server. Certificate and host-name verification cannot be turned off.
struct DownloadOptions {
  // PEM file of trust anchors used instead of the system store; empty for the system store.
  std::string caFile;
  // "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries: the request keeps its URL (and so the name
  // checked against the certificate) but connects elsewhere, e.g. to a loopback test server.
  std::vector<std::string> connectTo;
  // Ignore the proxy environment variables, so that a test never leaves the machine.
  bool noProxy = false;
  // The one limit on the whole exchange.
  std::chrono::milliseconds timeout{30'000};
  // Largest body accepted before the download is stopped and refused.
  std::int64_t maxBodyBytes = kUpgradeSizeLimit;
};

// What an upgrade uses, handed in by its owner.
struct UpgradeOptions {
  // Where verified install paths go (capacity 1 in the process: gUpgradeRequests).
  BoundedQueue<std::string>* requests = nullptr;
  // The data directory in force when an upgrade runs.
  std::function<std::string()> dataDirectory;
  DownloadOptions download;
};

// Runs upgrades. Safe for concurrent use: it keeps no state of its own beyond its options.
class Upgrader {
 public:
  explicit Upgrader(UpgradeOptions options) : o_(std::move(options)) {}

  // Makes sure the build with `expectedSha256` is installed (reusing a verified copy or
  // downloading it from `sourceUrl`), then hands its path over, waiting while an earlier path is
  // still queued. Succeeds once the path has been handed over.
  Status Upgrade(const std::string& expectedSha256, const std::string& sourceUrl) const;

  // <data directory>/quelby-agent-auditd<digest>/quelby-agent-auditd, cleaned.
  std::string getAuditdUpgradeFilename(std::string_view expectedSha256) const;

  // Downloads, verifies and installs the build.
  Status downloadVersion(const std::string& sourceUrl, const std::string& expectedSha256,
                         const std::string& installPath) const;

 private:
  UpgradeOptions o_;
};

// True when the URL is an https URL on the repository host (optionally its dev or stage form).
bool isValidSourceUrl(std::string_view url);

// True when the installed file has the expected digest and could be made executable.
bool localVersionExists(const std::string& expectedSha256, const std::string& installPath);

// The bytes copied, and how the copy ended: a copy that failed midway has still written them.
struct CopyResult {
  std::int64_t bytes = 0;
  Status status;
};

// Copies what the open file `source` holds (`sourceName` names it in errors) to
// `destinationPath`, creating the destination's missing parent directories (0700) and truncating
// an existing destination in place. Copying from the descriptor that was verified leaves no
// moment in which the file could be swapped by name.
CopyResult UpgradeCopy(int source, const std::string& sourceName,
                       const std::string& destinationPath);

// Digest of a regular file of at most `sizeLimit` bytes; anything else fails ("bad_file..."
// for the wrong kind or size).
Result<Sha256Digest> getFileHash(const std::string& path,
                                 std::int64_t sizeLimit = kUpgradeSizeLimit);

}  // namespace quelby
