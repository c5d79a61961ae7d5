// Error texts for failed system calls, in the "<op> <path>: <reason>" form the logs use.
#pragma once

#include <string>
#include <system_error>

namespace quelby {

// The C library's text for `err`; safe to call from any thread, unlike strerror.
inline std::string OsErrorMessage(int err) {
  return std::generic_category().message(err);
}

inline std::string OsErrorText(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + OsErrorMessage(err);
}

}  // namespace quelby
