/*
 * Finds out whether this session lets the app inject input, and passes on the requests for it. A
 * question from HostPermissionGate goes through the channel client as a method name and an id to
 * PermissionService, which turns it into a call on the session's probe. The portal probe holds no
 * state: it reads and drives the process's RemoteDesktop session, so separate probes agree. A
 * denied permission is an ordinary answer on the way back, while a call that could not be served
 * is an error.
 */
#include "app/settings/host_permission.h"

#include "firmware/core/native/keyboard/x11_connection.h"
#include "firmware/core/native/portal/backend.h"
#include "firmware/core/native/portal/remote_desktop.h"

namespace kavora {

namespace portal = padwire::core::native::portal;

bool XTestInputAccessProbe::CanInjectInput() {
  // The injector's own connection: it fails without DISPLAY, a reachable server or XTEST.
  padwire::core::native::keyboard::X11Connection connection;
  // The job is empty because only the result of Run counts; no key or pointer event is sent.
  return connection.Run([](Display*) {}).ok();
}

bool PortalInputAccessProbe::CanInjectInput() {
  // An open consent dialog is not access yet: kAsking gives false just as kRefused does, so a
  // check right after RequestAccess can still say denied.
  return portal::RemoteDesktop::Process().GetStatus().state == portal::State::kActive;
}

void PortalInputAccessProbe::RequestAccess() { portal::RemoteDesktop::Process().Request(); }

// A refused or ended consent is asked again; an active or pending one is left alone.
void PortalInputAccessProbe::OpenSettings() { portal::RemoteDesktop::Process().Request(); }

void PortalInputAccessProbe::RestoreAccess() { portal::RemoteDesktop::Process().Restore(); }

InputAccessInfo PortalInputAccessProbe::Info() {
  // One snapshot serves both the state and the reason, so the two belong together even if the
  // session changes meanwhile.
  const portal::SessionStatus status = portal::RemoteDesktop::Process().GetStatus();
  if (status.state == portal::State::kUnavailable) {
    return {InputAccessInfo::Kind::noPortal, QString::fromStdString(status.reason)};
  }
  return {InputAccessInfo::Kind::portal, {}};
}

RemoteControlInfo PortalInputAccessProbe::RemoteControl() {
  return DescribeRemoteControl(portal::RemoteDesktop::Process().GetStatus());
}

// The status given to the listener is dropped, so a watcher reads RemoteControl() again. The
// listener owns `changed`: what it captures must stay valid at least until StopWatching gets the
// returned id.
uint64_t PortalInputAccessProbe::WatchRemoteControl(std::function<void()> changed) {
  return portal::RemoteDesktop::Process().AddListener(
      [changed = std::move(changed)](const portal::SessionStatus&) { changed(); });
}

void PortalInputAccessProbe::StopWatching(uint64_t id) {
  portal::RemoteDesktop::Process().RemoveListener(id);
}

void PortalInputAccessProbe::SetParentWindow(const QString& parent) {
  portal::RemoteDesktop::Process().SetParentWindow(parent.toStdString());
}

RemoteControlInfo DescribeRemoteControl(const portal::SessionStatus& s) {
  using State = RemoteControlInfo::State;
  // Debian 12's portal (version 1) forgets the consent when the service stops.
  const QString each_start =
      s.version == 1 ? QStringLiteral(" This desktop asks again at each start of the service.")
                     : QString();
  // Asking again is offered just in the off states: while active or pending there is nothing to
  // ask, and without a portal there is nobody to ask.
  switch (s.state) {
    case portal::State::kActive:
      return {State::on,
              QStringLiteral("Remote control is on. The desktop shows it as active.") + each_start,
              false};
    case portal::State::kAsking:
      return {State::asking,
              QStringLiteral("Asking the desktop for remote control. If it shows a dialog, "
                             "allow remote control there."),
              false};
    case portal::State::kUnavailable:
      return {State::unavailable,
              QStringLiteral("Remote control is unavailable: ") + QString::fromStdString(s.reason) +
                  QLatin1Char('.'),
              false};
    case portal::State::kRefused:
      // The two flags are canAsk and refused. This is the one case that sets refused, which tells
      // a refusal from the other kinds of off.
      return {State::off,
              QStringLiteral("Remote control is off: it was refused on the desktop.") + each_start,
              true, true};
    case portal::State::kEnded:
      return {State::off,
              QStringLiteral("Remote control is off: the desktop ended it.") + each_start, true};
    // Idle covers both an unanswered dialog and a session nobody asked for; the reason tells them
    // apart below.
    case portal::State::kIdle:
      break;
  }
  if (s.reason == portal::kReasonUnanswered) {
    return {State::off,
            QStringLiteral("Remote control is off: the desktop's dialog was not answered.") +
                each_start,
            true};
  }
  return {State::off,
          QStringLiteral("Remote control is off: the desktop has not been asked yet.") + each_start,
          true};
}

std::shared_ptr<InputAccessProbe> PlatformInputAccess() {
  if (portal::InputBackendOfSession() == portal::InputBackend::kPortal) {
    return std::make_shared<PortalInputAccessProbe>();
  }
  return std::make_shared<XTestInputAccessProbe>();
}

void KeepPortalConsentIn(const QString& support_dir) {
  // An empty folder would make the path "/remote-desktop-token", at the root of the file system,
  // so no token file is set then.
  if (support_dir.isEmpty()) return;
  portal::RemoteDesktop::Process().SetTokenFile(
      (support_dir + QStringLiteral("/remote-desktop-token")).toStdString());
}

PermissionService::PermissionService(std::shared_ptr<InputAccessProbe> probe)
    : probe_(std::move(probe)) {}

MethodCallResult PermissionService::HandleMethodCall(const QString& method,
                                                     const QVariant& arguments) {
  // The method is tested before the arguments: an unknown one gives NotImplemented even if its id
  // is missing as well.
  if (method != "check" && method != "request" && method != "openSettings") {
    return MethodCallResult::NotImplemented();
  }
  // Arguments that are no map and a map without "id" both leave an invalid QVariant, which is
  // refused as bad_args. A number as id is refused too, not converted.
  QVariant id =
      arguments.typeId() == QMetaType::QVariantMap ? arguments.toMap().value("id") : QVariant();
  if (id.typeId() != QMetaType::QString) {
    return MethodCallResult::Error("bad_args", "id required");
  }
  if (method == "check") {
    if (id.toString() != AccessibilityPermission::kId)
      return MethodCallResult::Success("unsupported");
    return MethodCallResult::Success(probe_->CanInjectInput() ? "granted" : "denied");
  }
  // Another id is no error here: the call succeeds without reaching the probe. Success never means
  // that access was given; that takes a later "check".
  if (id.toString() == AccessibilityPermission::kId) {
    if (method == "request") {
      probe_->RequestAccess();
    } else {
      probe_->OpenSettings();
    }
  }
  return MethodCallResult::Success();
}

// The handler captures this service by pointer, so the service must outlive every copy of it.
MethodCallHandler PermissionService::handler() {
  return [this](const QString& method, const QVariant& arguments) {
    return HandleMethodCall(method, arguments);
  };
}

MethodChannelOsPermissionChannel::MethodChannelOsPermissionChannel(MethodCallHandler handler)
    : handler_(std::move(handler)) {}

padwire::Result<QVariant> MethodChannelOsPermissionChannel::Invoke(const QString& method,
                                                                   const QString& id) const {
  // Names the call in errors, for example "Bad state: check on channel kavora/permissions failed:
  // bad_args: id required".
  const std::string where = method.toStdString() + " on channel " + kPermissionChannel;
  // Calling an empty std::function would throw, so an unserved channel becomes an error first.
  if (!handler_) return padwire::Error("Bad state: no handler for " + where);
  MethodCallResult result = handler_(method, QVariantMap{{"id", id}});
  switch (result.kind) {
    case MethodCallResult::Kind::success:
      return result.value;
    case MethodCallResult::Kind::error:
      return padwire::Error("Bad state: " + where + " failed: " + result.code.toStdString() + ": " +
                            result.message.toStdString());
    case MethodCallResult::Kind::notImplemented:
      return padwire::Error("Bad state: no handler for " + where);
  }
  return QVariant();
}

padwire::Result<PermissionStatus> MethodChannelOsPermissionChannel::check(const QString& id) const {
  padwire::Result<QVariant> answer = Invoke("check", id);
  // A failed call stays an error instead of turning into denied, so callers can tell a broken
  // channel from a missing permission.
  if (!answer.ok()) return answer.error();
  if (answer->typeId() == QMetaType::QString) {
    if (answer->toString() == "granted") return PermissionStatus::granted;
    if (answer->toString() == "unsupported") return PermissionStatus::unsupported;
  }
  return PermissionStatus::denied;
}

padwire::Error MethodChannelOsPermissionChannel::request(const QString& id) const {
  return Invoke("request", id).error();
}

padwire::Error MethodChannelOsPermissionChannel::openSettings(const QString& id) const {
  return Invoke("openSettings", id).error();
}

HostPermissionGate::HostPermissionGate(
    HostPermissionCatalog catalog, std::shared_ptr<const MethodChannelOsPermissionChannel> channel)
    : catalog_(std::move(catalog)), channel_(std::move(channel)) {}

HostPermissionGate HostPermissionGate::platform(
    std::shared_ptr<const MethodChannelOsPermissionChannel> channel) {
  return HostPermissionGate(HostPermissionCatalog::platform(), std::move(channel));
}

// The first failing check ends the loop with its error, and the permissions found missing so far
// are dropped. The channel must not be null once the catalog has an entry.
padwire::Result<QList<HostPermission>> HostPermissionGate::missingRequired() const {
  QList<HostPermission> missing;
  for (const HostPermission& permission : catalog_.permissions) {
    // Every permission is asked by the one id the runner knows.
    padwire::Result<PermissionStatus> status = channel_->check(AccessibilityPermission::kId);
    if (!status.ok()) return status.error();
    // Unsupported counts as missing, just like denied.
    if (*status != PermissionStatus::granted) missing.append(permission);
  }
  return missing;
}

}  // namespace kavora
