// Test hooks of the upgrade download. Only tests include this header: the process always runs
// with the defaults (system trust store, normal name resolution, 30 s, 10^9 bytes).
// Certificate and host-name verification cannot be turned off here.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "upgrade.h"

namespace quelby {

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

// Replaces the download options; `DownloadOptions{}` restores the defaults.
void SetDownloadOptionsForTesting(DownloadOptions options);

// getFileHash with another size limit, so the boundary can be tested without a huge file.
Result<Sha256Digest> getFileHashWithLimit(const std::string& path, std::int64_t sizeLimit);

}  // namespace quelby
