// The OS permissions the app needs and the client of the "kavora/permissions" channel.
// On Linux the one permission, "accessibility", stands for being able to inject input:
// on X11 an X display with the XTEST extension; on Wayland the desktop's consent to remote
// interaction through the RemoteDesktop portal, whose session the app's process shares
// with the bridge library (libpadwire_portal.so).
#pragma once

#include <QList>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <memory>

#include "firmware/base/error.h"
#include "firmware/core/native/portal/remote_desktop.h"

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

// How input access is given in this session; the permission dialogs' texts follow it.
struct InputAccessInfo {
  enum class Kind {
    x11,       // XTEST: nothing to ask, nothing to open
    portal,    // Wayland: the desktop asks for consent
    noPortal,  // Wayland without a RemoteDesktop portal: input cannot work here
  };
  Kind kind = Kind::x11;
  QString reason;  // why there is no portal (noPortal)
};

// Remote control (input) as the main window and the tray show it. On X11 it needs no
// consent; on Wayland it follows the desktop's portal session.
struct RemoteControlInfo {
  enum class State {
    notApplicable,  // X11: nothing to consent to
    on,             // the desktop allowed it
    asking,         // the desktop has been asked; it may show a dialog
    off,            // not allowed: not asked yet, refused, unanswered or ended
    unavailable,    // no portal: it cannot be allowed here
  };
  State state = State::notApplicable;
  // What the status card says (empty when not applicable).
  QString text;
  // "Allow remote control" asks the desktop again (off only).
  bool canAsk = false;
  // Off because the user refused it on the desktop.
  bool refused = false;
  friend bool operator==(const RemoteControlInfo&, const RemoteControlInfo&) = default;
};

// The status card's view of a portal session. A portal before version 2 keeps no consent,
// so each start of the service asks once; the text then says so.
RemoteControlInfo DescribeRemoteControl(const padwire::core::native::portal::SessionStatus& s);

// Whether input can be injected, and asking for it where the desktop can be asked; faked
// in tests.
class InputAccessProbe {
 public:
  virtual ~InputAccessProbe() = default;
  virtual bool CanInjectInput() = 0;
  // Makes the desktop ask the user (the portal's consent dialog); X11 has nothing to ask.
  virtual void RequestAccess() {}
  // The "Open Settings" of the dialogs: on Wayland it asks again.
  virtual void OpenSettings() {}
  // A start at login: renews a consent the desktop kept, without asking.
  virtual void RestoreAccess() {}
  virtual InputAccessInfo Info() { return {}; }
  virtual RemoteControlInfo RemoteControl() { return {}; }
  // Calls `changed` (on any thread) whenever RemoteControl() may have changed; the id
  // returned stops it (0: nothing to stop).
  virtual uint64_t WatchRemoteControl(std::function<void()> changed) {
    (void)changed;
    return 0;
  }
  virtual void StopWatching(uint64_t id) { (void)id; }
  // The app's window, for the desktop's dialog to open over it with the keyboard focus:
  // "x11:<hex XID>" or "wayland:<xdg-foreign handle>"; empty: none.
  virtual void SetParentWindow(const QString& parent) { (void)parent; }
};

// Opens the display named by $DISPLAY and asks for the XTEST extension.
class XTestInputAccessProbe : public InputAccessProbe {
 public:
  bool CanInjectInput() override;
};

// The consent of the process's RemoteDesktop portal session: granted while the session is
// active; asking starts a session, which makes the desktop show its consent dialog.
class PortalInputAccessProbe : public InputAccessProbe {
 public:
  bool CanInjectInput() override;
  void RequestAccess() override;
  void OpenSettings() override;
  void RestoreAccess() override;
  InputAccessInfo Info() override;
  RemoteControlInfo RemoteControl() override;
  uint64_t WatchRemoteControl(std::function<void()> changed) override;
  void StopWatching(uint64_t id) override;
  void SetParentWindow(const QString& parent) override;
};

// The probe of this session: the portal on Wayland, else XTEST.
std::shared_ptr<InputAccessProbe> PlatformInputAccess();
// Where the portal's restore token is kept: `support_dir`/remote-desktop-token.
void KeepPortalConsentIn(const QString& support_dir);

// The serving side of "kavora/permissions": "check", "request" and "openSettings" with
// {"id": text}. "request" and "openSettings" for "accessibility" go to the probe (on X11
// they do nothing: there is no prompt and no settings pane for input access).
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
