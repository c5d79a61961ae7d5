// Self-upgrade: fetches a new build over HTTPS, verifies it by its SHA-256 digest, installs it
// under the data directory and hands its path to the main loop, which replaces the process.
// Every operation is safe to run concurrently; two upgrades share only an install path of the
// same digest and the hand-off queue.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/bounded_queue.h"
#include "util/status.h"

namespace quelby {

// The vendor's repository domain, fixed at build time; upgrade URLs must name it.
extern const std::string_view gUpgradeRepositoryDomain;

// Paths of verified, installed builds, from the upgrade command to the main loop. Capacity 1.
extern BoundedQueue<std::string> gUpgradeRequests;

// Largest build that can be verified (10^9 bytes); a larger download is refused.
inline constexpr std::int64_t kUpgradeSizeLimit = 1'000'000'000;

using Sha256Digest = std::array<unsigned char, 32>;

// Lower-case hexadecimal form, the form expected digests are compared with.
std::string Sha256Hex(const Sha256Digest& digest);

// Makes sure the build with `expectedSha256` is installed (reusing a verified copy or
// downloading it from `sourceUrl`), then hands its path over, waiting while an earlier path is
// still queued. Succeeds once the path has been handed over.
Status Upgrade(const std::string& expectedSha256, const std::string& sourceUrl);

// True when the URL is an https URL on the repository host (optionally its dev or stage form).
bool isValidSourceUrl(std::string_view url);

// <data directory>/quelby-agent-auditd<digest>/quelby-agent-auditd, cleaned.
std::string getAuditdUpgradeFilename(std::string_view expectedSha256);

// True when the installed file has the expected digest and could be made executable.
bool localVersionExists(const std::string& expectedSha256, const std::string& installPath);

// Downloads, verifies and installs the build.
Status downloadVersion(const std::string& sourceUrl, const std::string& expectedSha256,
                       const std::string& installPath);

// The bytes copied, and how the copy ended: a copy that failed midway has still written them.
struct CopyResult {
  std::int64_t bytes = 0;
  Status status;
};

// Copies a file, creating the destination's missing parent directories (0700) and truncating
// an existing destination in place.
CopyResult UpgradeCopy(const std::string& sourcePath, const std::string& destinationPath);

// Digest of a regular file of at most kUpgradeSizeLimit bytes; anything else fails
// ("bad_file..." for the wrong kind or size).
Result<Sha256Digest> getFileHash(const std::string& path);

}  // namespace quelby
