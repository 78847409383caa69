// The library's error convention: a function returns an Error (empty on success) or a
// Result<T> (a value or an Error). Errors are short lower-case texts; wrapping adds
// context in front ("host identity: <cause>") and keeps the cause.
#pragma once

#include <cstdarg>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace padwire {

// printf-style formatting into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string VSprintf(const char* fmt, va_list args);

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message);

  // "context: cause". Wrapping an empty error yields an empty error.
  static Error Wrap(std::string_view context, const Error& cause);
  // printf-style constructor: Error::Format("unknown plugin: %s", id.c_str()).
  static Error Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }
  // The full text, including every wrapped cause. Empty when there is no error.
  const std::string& message() const;
  // The wrapped error, or an empty Error.
  Error cause() const;
  // True when this error or any error it wraps has exactly this text as its own message
  // (the text it was created with, before any wrapping).
  bool Is(std::string_view own_message) const;

 private:
  struct Rep {
    std::string full;
    std::string own;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return error_.ok(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  // By value, so that `for (auto& x : *Call())` cannot refer into a dead temporary.
  T value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T operator*() && { return std::move(*value_); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace padwire
