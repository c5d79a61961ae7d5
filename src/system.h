// The host's user-id ranges for system and ordinary accounts, from the login definitions file,
// with built-in fallbacks for every value the file does not give.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace quelby {

struct OsAccountIds {
  std::int32_t SysUidMin = 100;
  bool SysUidMinIsFallback = true;
  std::int32_t SysUidMax = 999;
  bool SysUidMaxIsFallback = true;
  std::int32_t UidMin = 1000;
  bool UidMinIsFallback = true;
  std::int32_t UidMax = 60000;
  bool UidMaxIsFallback = true;

  bool operator==(const OsAccountIds&) const = default;
};

OsAccountIds DefaultOsAccountIds();

struct OsAccountIdsResult {
  OsAccountIds ids;
  std::optional<std::string> error;  // why the file could not be read (wholly or in part)
};

// Reads the login definitions at `path`. On an open failure the fallbacks come back with the
// error; on a read failure (including a line of 65536 bytes or more) whatever was found before
// it is kept.
OsAccountIdsResult ReadOsAccountIds(const std::string& path);

// Reads one file once, at the first request, and keeps the result for its lifetime. Safe for
// concurrent use: racing first callers wait for the one reading and all see the whole record.
class OsAccountIdsCache {
 public:
  explicit OsAccountIdsCache(std::string path) : path_(std::move(path)) {}
  OsAccountIdsCache(const OsAccountIdsCache&) = delete;
  OsAccountIdsCache& operator=(const OsAccountIdsCache&) = delete;

  // The cached record; the reading's error goes only to the caller that did the reading.
  OsAccountIdsResult Get();

 private:
  const std::string path_;
  std::once_flag once_;
  OsAccountIds ids_;  // written once, inside once_
};

// The ranges of "/etc/login.defs", read at the first call.
extern OsAccountIdsCache gOsAccountIds;
OsAccountIdsResult GetOsAccountIds();

}  // namespace quelby
