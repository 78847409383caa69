// The outcome of an asynchronous bridge operation, handed to its completion callback.
#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

namespace kavora {

// A value, or the failure text that callers show ("Bad state: startUDP failed",
// "TimeoutException: Bridge worker request timed out: start", ...).
template <typename T>
class BridgeResult {
 public:
  static BridgeResult success(T value) { return BridgeResult(std::move(value), {}); }
  static BridgeResult failure(QString error) { return BridgeResult(std::nullopt, error); }

  bool ok() const { return value_.has_value(); }
  const T& value() const { return *value_; }
  T valueOr(T fallback) const { return value_ ? *value_ : fallback; }
  const QString& error() const { return error_; }

 private:
  BridgeResult(std::optional<T> value, QString error)
      : value_(std::move(value)), error_(std::move(error)) {}
  std::optional<T> value_;
  QString error_;
};

using BridgeDone = BridgeResult<std::monostate>;

// Completion callbacks run on the thread that owns the repository, possibly before the
// call that takes them returns (when the answer is known at once). Each runs exactly once,
// unless its repository is destroyed first.
template <typename T>
using BridgeCallback = std::function<void(BridgeResult<T>)>;
using BridgeDoneCallback = std::function<void(BridgeDone)>;

// The failure texts of the bridge client, as the screens show them.
inline QString badStateText(const QString& message) {
  return QStringLiteral("Bad state: ") + message;
}
inline QString timeoutText(const QString& message) {
  return QStringLiteral("TimeoutException: ") + message;
}

}  // namespace kavora
