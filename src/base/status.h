#ifndef TOLVEX_BASE_STATUS_H_
#define TOLVEX_BASE_STATUS_H_

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvex {

// The result of an operation: success, or an error that carries one message
// text. An error may carry an empty text; it is still an error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status Error(std::string message) {
    Status s;
    s.failed_ = true;
    s.message_ = std::move(message);
    return s;
  }

  bool ok() const { return !failed_; }
  // The message text; empty on success.
  const std::string& message() const { return message_; }

  friend bool operator==(const Status& a, const Status& b) {
    return a.failed_ == b.failed_ && a.message_ == b.message_;
  }

 private:
  bool failed_ = false;
  std::string message_;
};

inline Status OkStatus() { return Status(); }
inline Status Error(std::string message) {
  return Status::Error(std::move(message));
}

// The error a StatusOr holds when it was built from an OK status, which is
// a programming error: it must never read as success or as an empty message.
inline constexpr std::string_view kStatusOrFromOkMessage =
    "internal error: StatusOr built from an OK status";

namespace internal_status {

// Writes the message and the error's text to standard error and aborts; the
// access of a value that an error holds instead. In every build mode.
[[noreturn]] inline void DieOnValueOfError(const Status& status) {
  std::string line =
      "fatal: value() of a StatusOr that holds an error: " + status.message() +
      "\n";
  // One write of a prepared line: no stream that might itself be broken.
  ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  (void)written;
  std::abort();
}

}  // namespace internal_status

// A value of type T, or an error. Built from an OK status it holds the error
// kStatusOrFromOkMessage. Reading the value (value(), *, ->) of one that
// holds an error writes a message to standard error and aborts the process,
// in release builds too.
template <typename T>
class [[nodiscard]] StatusOr {
 public:
  StatusOr(T value) : value_(std::move(value)) {}         // NOLINT: implicit
  StatusOr(Status status) : status_(std::move(status)) {  // NOLINT: implicit
    if (status_.ok()) status_ = Error(std::string(kStatusOrFromOkMessage));
  }

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }

  T& value() & { return Checked(); }
  const T& value() const& { return Checked(); }
  T&& value() && { return std::move(Checked()); }
  T& operator*() & { return Checked(); }
  const T& operator*() const& { return Checked(); }
  T* operator->() { return &Checked(); }
  const T* operator->() const { return &Checked(); }

 private:
  T& Checked() {
    if (!value_.has_value()) internal_status::DieOnValueOfError(status_);
    return *value_;
  }
  const T& Checked() const {
    if (!value_.has_value()) internal_status::DieOnValueOfError(status_);
    return *value_;
  }

  Status status_;
  std::optional<T> value_;
};

}  // namespace tolvex

#endif  // TOLVEX_BASE_STATUS_H_
