// The OS permissions the app needs and the client of the "kavora/permissions" channel.
// On Linux the one permission, "accessibility", stands for being able to inject input:
// an X display with the XTEST extension.
#pragma once

#include <QList>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>

#include "firmware/base/error.h"

namespace kavora {

inline constexpr char kPermissionChannel[] = "kavora/permissions";

enum class PermissionStatus { granted, denied, unsupported };

// One answer of a method call on a channel: a value, an error with a code, or "no such
// method".
struct MethodCallResult {
  enum class Kind { success, error, notImplemented };
  Kind kind = Kind::success;
  QVariant value;
  QString code;
  QString message;

  static MethodCallResult Success(QVariant value = {}) {
    return {Kind::success, std::move(value), {}, {}};
  }
  static MethodCallResult Error(QString code, QString message) {
    return {Kind::error, {}, std::move(code), std::move(message)};
  }
  static MethodCallResult NotImplemented() { return {Kind::notImplemented, {}, {}, {}}; }
};

// The engine's endpoint of a channel: method name and arguments in, one answer out.
using MethodCallHandler =
    std::function<MethodCallResult(const QString& method, const QVariant& arguments)>;

// Whether input can be injected: the X11/XTEST probe, faked in tests.
class InputAccessProbe {
 public:
  virtual ~InputAccessProbe() = default;
  virtual bool CanInjectInput() = 0;
};

// Opens the display named by $DISPLAY and asks for the XTEST extension.
class XTestInputAccessProbe : public InputAccessProbe {
 public:
  bool CanInjectInput() override;
};

// The serving side of "kavora/permissions": "check", "request" and "openSettings" with
// {"id": text}. X11 has no prompt and no settings pane for input access, so "request"
// and "openSettings" only answer.
class PermissionService {
 public:
  explicit PermissionService(std::shared_ptr<InputAccessProbe> probe);
  MethodCallResult HandleMethodCall(const QString& method, const QVariant& arguments);
  MethodCallHandler handler();

 private:
  std::shared_ptr<InputAccessProbe> probe_;
};

class MethodChannelOsPermissionChannel {
 public:
  // An empty handler is a channel that nothing serves: every call fails.
  explicit MethodChannelOsPermissionChannel(MethodCallHandler handler);

  // "granted", "unsupported", anything else (also no answer) denied.
  padwire::Result<PermissionStatus> check(const QString& id) const;
  padwire::Error request(const QString& id) const;
  padwire::Error openSettings(const QString& id) const;

 private:
  padwire::Result<QVariant> Invoke(const QString& method, const QString& id) const;

  MethodCallHandler handler_;
};

struct HostPermission {
  QString id;
  friend bool operator==(const HostPermission&, const HostPermission&) = default;
};

class AccessibilityPermission {
 public:
  static constexpr char kId[] = "accessibility";
  static HostPermission permission() { return {kId}; }
  static padwire::Error request(const MethodChannelOsPermissionChannel& channel) {
    return channel.request(kId);
  }
  static padwire::Error openSettings(const MethodChannelOsPermissionChannel& channel) {
    return channel.openSettings(kId);
  }
};

struct HostPermissionCatalog {
  QList<HostPermission> permissions;
  static HostPermissionCatalog platform() { return {{AccessibilityPermission::permission()}}; }
};

class HostPermissionGate {
 public:
  HostPermissionGate(HostPermissionCatalog catalog,
                     std::shared_ptr<const MethodChannelOsPermissionChannel> channel);
  static HostPermissionGate platform(
      std::shared_ptr<const MethodChannelOsPermissionChannel> channel);

  // The required permissions whose check is not granted, in catalog order.
  padwire::Result<QList<HostPermission>> missingRequired() const;

 private:
  HostPermissionCatalog catalog_;
  std::shared_ptr<const MethodChannelOsPermissionChannel> channel_;
};

}  // namespace kavora
