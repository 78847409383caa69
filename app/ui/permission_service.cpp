/*
 * Answers permission queries arriving as channel method calls and opens desktop settings pages. A
 * call is screened by method name, then by id, and only then acts through the callbacks in
 * Platform, which keeps X11 and process launching out of the dispatch code.
 * LinuxPermissionPlatform supplies those callbacks, and registration binds a service built from
 * them to the controller's channel.
 */
#include "app/ui/permission_service.h"

#include <memory>

#include <QProcess>
#include <QStandardPaths>

#include "firmware/core/native/keyboard/x11_connection.h"

namespace kavora {

namespace {

constexpr char kAccessibility[] = "accessibility";

std::optional<QString> PermissionId(const QVariant& arguments) {
  const std::optional<QVariantMap> map = ArgMap(arguments);
  if (!map) return std::nullopt;
  return ArgString(map->value(QStringLiteral("id")));
}

}  // namespace

// Order matters: the caller stops at the first command that opens. Every id except accessibility
// falls through to the privacy page.
QList<QStringList> PermissionService::SettingsCommands(const QString& id) {
  if (id == QLatin1String(kAccessibility)) {
    return {{QStringLiteral("gnome-control-center"), QStringLiteral("universal-access")},
            {QStringLiteral("systemsettings"), QStringLiteral("kcm_access")}};
  }
  return {{QStringLiteral("gnome-control-center"), QStringLiteral("privacy")}};
}

void PermissionService::HandleMethodCall(const QString& method, const QVariant& arguments,
                                         const MethodReply& reply) const {
  const bool known = method == QLatin1String("check") || method == QLatin1String("request") ||
                     method == QLatin1String("openSettings");
  // Tested before the arguments, so an unknown method without an id yields NotImplemented rather
  // than bad_args.
  if (!known) {
    reply.Send(MethodAnswer::NotImplemented(method));
    return;
  }
  const std::optional<QString> id = PermissionId(arguments);
  if (!id) {
    reply.Error(QStringLiteral("bad_args"), QStringLiteral("id required"));
    return;
  }
  const bool accessibility = *id == QLatin1String(kAccessibility);
  if (method == QLatin1String("check")) {
    if (!accessibility) {
      reply.Success(QStringLiteral("unsupported"));
      return;
    }
    // An unset callback is never invoked and reads as denied.
    const bool granted = platform_.accessibility_granted && platform_.accessibility_granted();
    reply.Success(granted ? QStringLiteral("granted") : QStringLiteral("denied"));
    return;
  }
  if (method == QLatin1String("request")) {
    if (accessibility && platform_.prompt_accessibility) platform_.prompt_accessibility();
    reply.Success();
    return;
  }
  if (platform_.open) {
    for (const QStringList& command : SettingsCommands(*id)) {
      // For accessibility, if gnome-control-center is not found, open returns false and
      // systemsettings is tried next.
      if (platform_.open(command)) break;
    }
  }
  reply.Success();
}

PermissionService::Platform LinuxPermissionPlatform() {
  PermissionService::Platform p;
  p.accessibility_granted = [] {
    // A fresh connection each time: the answer must follow the display coming and going.
    padwire::core::native::keyboard::X11Connection connection;
    // The callback does nothing because only the success of Run decides the answer.
    return connection.Run([](Display*) {}).ok();
  };
  p.prompt_accessibility = [] {};
  p.open = [](const QStringList& command) {
    if (command.isEmpty()) return false;
    const QString program = QStandardPaths::findExecutable(command.first());
    // Returning false here lets the caller move on to its next candidate.
    if (program.isEmpty()) return false;
    return QProcess::startDetached(program, command.mid(1));
  };
  return p;
}

void RegisterPermissionPlugin(WindowController& controller, PermissionService::Platform platform) {
  // The handler's captured shared_ptr keeps the service alive after this function returns.
  auto service = std::make_shared<PermissionService>(std::move(platform));
  controller.SetChannelHandler(
      QString::fromLatin1(kPermissionChannel),
      [service](const QString& method, const QVariant& arguments, MethodReply reply) {
        service->HandleMethodCall(method, arguments, reply);
      });
}

}  // namespace kavora
