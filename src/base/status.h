#ifndef TOLVEX_BASE_STATUS_H_
#define TOLVEX_BASE_STATUS_H_

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvex {

// What kind of failure an error is, for the few callers that act on the
// kind; the message stays the text that is shown. Most errors are kFailed.
enum class StatusCode {
  kOk,
  kFailed,         // a failure of no kind that a caller tells apart
  kNotFound,       // a file or directory that does not exist (ENOENT)
  kAlreadySigned,  // the signing service has signed this content before
  kRefused,        // a signature that decoded and that the verification
                   // refused (not one that could not be read)
};

// The result of an operation: success, or an error that carries a code and
// one message text. An error may carry an empty text; it is still an error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  // An error of this code; kOk counts as kFailed, so that no message is
  // ever taken for success.
  static Status Error(StatusCode code, std::string message) {
    Status s;
    s.code_ = code == StatusCode::kOk ? StatusCode::kFailed : code;
    s.message_ = std::move(message);
    return s;
  }
  static Status Error(std::string message) {
    return Error(StatusCode::kFailed, std::move(message));
  }

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  // The message text; empty on success.
  const std::string& message() const { return message_; }

  friend bool operator==(const Status& a, const Status& b) {
    return a.code_ == b.code_ && a.message_ == b.message_;
  }

 private:
  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

inline Status OkStatus() { return Status(); }
inline Status Error(std::string message) {
  return Status::Error(std::move(message));
}
inline Status Error(StatusCode code, std::string message) {
  return Status::Error(code, std::move(message));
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
