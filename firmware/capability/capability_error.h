// The broker's error record. A capability error carries one of the five codes and a
// detail message; the same type also carries a plain error (empty code) such as a
// native layer's failure, so a provider can return either through one channel.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "firmware/base/error.h"

namespace padwire::capability {

inline constexpr const char kInvalidArguments[] = "invalid_arguments";
inline constexpr const char kPermissionDenied[] = "permission_denied";
inline constexpr const char kCapabilityUnavailable[] = "capability_unavailable";
inline constexpr const char kProviderFailed[] = "provider_failed";
inline constexpr const char kTimeout[] = "timeout";

struct CapabilityError {
  std::string code;  // empty: a plain error whose text is `message`
  std::string message;

  static CapabilityError Make(std::string code, std::string message) {
    return CapabilityError{std::move(code), std::move(message)};
  }
  static CapabilityError Plain(std::string text) { return CapabilityError{"", std::move(text)}; }
  static CapabilityError FromError(const padwire::Error& err) { return Plain(err.message()); }
  // An error as a line message carries it: the code, and the text of Text() ("code:
  // message"). The code is taken off the front of the text, so that an error passed on
  // through a plugin keeps one code rather than gathering one at each hop.
  static CapabilityError FromWire(std::string code, std::string text) {
    if (!code.empty() && text.size() > code.size() + 2 &&
        text.compare(0, code.size(), code) == 0 && text.compare(code.size(), 2, ": ") == 0) {
      text.erase(0, code.size() + 2);
    }
    return CapabilityError{std::move(code), std::move(text)};
  }

  bool IsCapability() const { return !code.empty(); }
  // "code: message" for a capability error, the bare text for a plain one.
  std::string Text() const { return code.empty() ? message : code + ": " + message; }
  // A capability error unchanged; a plain one as "provider_failed" with its text.
  CapabilityError AsCapability() const {
    return code.empty() ? CapabilityError{kProviderFailed, message} : *this;
  }
  padwire::Error ToError() const { return padwire::Error(Text()); }
  // {"code", "message"} of AsCapability().
  nlohmann::ordered_json ToJson() const;

  bool operator==(const CapabilityError&) const = default;
};

// Empty when the operation succeeded.
using Status = std::optional<CapabilityError>;

// A value or a CapabilityError.
template <typename T>
class CapResult {
 public:
  CapResult(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  CapResult(CapabilityError error)                  // NOLINT(google-explicit-constructor)
      : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const CapabilityError& error() const { return *error_; }
  // Empty on success; handy for passing an error along as a Status.
  Status status() const { return error_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  std::optional<CapabilityError> error_;
};

}  // namespace padwire::capability
