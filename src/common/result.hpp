#pragma once
// Value-or-error result used across every module boundary. An error carries the
// exact text that reaches the user and a kind that callers decide on (exit
// codes, explanations); both travel up unchanged.
#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tv {

enum class ErrorKind {
  Other,
  Cancelled,    // the user stopped the job
  FileRefused,  // a firmware file cannot be read, does not parse, or fails a check
  NotFound,     // no such device, wrong kind of device, or it cannot be opened
  Usb,          // a transfer failed or the device left the bus during a job
  Timeout,      // a device did not appear in time
  Protocol,     // the device answered, but not as the protocol requires
  Invalid,      // the caller's input is unusable
  Output,       // an output file the user asked for could not be written
  NotRunning,   // a flash ended with the unit in its bootloader or gone, not running its application
  Busy,         // held by something else in this program: a flash, a station run or the window's open connection
};

// The stable name of a kind, for machine-readable output.
inline const char* kind_name(ErrorKind k) {
  switch (k) {
    case ErrorKind::Other:
      return "other";
    case ErrorKind::Cancelled:
      return "cancelled";
    case ErrorKind::FileRefused:
      return "file_refused";
    case ErrorKind::NotFound:
      return "not_found";
    case ErrorKind::Usb:
      return "usb";
    case ErrorKind::Timeout:
      return "timeout";
    case ErrorKind::Protocol:
      return "protocol";
    case ErrorKind::Invalid:
      return "invalid";
    case ErrorKind::Output:
      return "output";
    case ErrorKind::NotRunning:
      return "not_running";
    case ErrorKind::Busy:
      return "busy";
  }
  return "other";
}

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Other;
  // The lower layer's own code behind the error (a libusb error code for USB
  // errors), so advice can be chosen without reading the text; 0 when none.
  int code = 0;
};

inline Error err(std::string text) {
  return Error{std::move(text), ErrorKind::Other};
}
inline Error err(ErrorKind kind, std::string text, int code = 0) {
  return Error{std::move(text), kind, code};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const {
    assert(!ok());
    return std::get<1>(v_).text;
  }
  ErrorKind kind() const {
    assert(!ok());
    return std::get<1>(v_).kind;
  }
  // The error, ready to be returned from a function with another value type.
  Error err() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const {
    assert(!ok());
    return err_->text;
  }
  ErrorKind kind() const {
    assert(!ok());
    return err_->kind;
  }
  Error err() const { return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

}  // namespace tv

// Returns the error of `expr` (a Result or Status) from the enclosing function.
#define TV_TRY(expr)                                  \
  do {                                                \
    auto&& tv_try_result_ = (expr);                   \
    if (!tv_try_result_) return tv_try_result_.err(); \
  } while (0)

#define TV_CONCAT_INNER_(a, b) a##b
#define TV_CONCAT_(a, b) TV_CONCAT_INNER_(a, b)
// `tmp` is a name and `lhs` may be a declaration: neither can be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp) return tmp.err();                     \
  lhs = std::move(*tmp)
// NOLINTEND(bugprone-macro-parentheses)
// `lhs` (a declaration or an lvalue) takes the value of `expr`, or the
// enclosing function returns its error.
#define TV_ASSIGN_OR_RETURN(lhs, expr) TV_ASSIGN_OR_RETURN_IMPL_(TV_CONCAT_(tv_assign_result_, __LINE__), lhs, expr)
