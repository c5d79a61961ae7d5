// How an operation says that it failed in a way the system expects (a file that cannot be
// opened, input that does not parse, a peer that does not answer): a Status, or a Result that
// holds either the value or the failed Status. Exceptions are left for faults, which the
// recovery guard turns into "Recovered from panic".
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>

namespace quelby {

class [[nodiscard]] Status {
 public:
  // Success.
  Status() = default;
  static Status Ok() { return {}; }
  // A failure described by `message`, the text that goes under "error" when it is logged.
  static Status Error(std::string message) { return Status(std::move(message)); }

  bool ok() const { return !failed_; }
  // The failure's text; empty on success.
  const std::string& message() const { return message_; }

  bool operator==(const Status&) const = default;

 private:
  explicit Status(std::string message) : failed_(true), message_(std::move(message)) {}

  bool failed_ = false;
  std::string message_;
};

// A value of T, or the Status of the failure that left none.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // `status` must be a failure.
  Result(Status status) : status_(std::move(status)) {  // NOLINT(google-explicit-constructor)
    assert(!status_.ok());
  }

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }
  // The failure's text; empty on success.
  const std::string& message() const { return status_.message(); }

  // Only on success.
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace quelby
