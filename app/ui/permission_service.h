// The runner's permission plugin: the channel "kavora/permissions" on every window's
// engine. On Linux the accessibility permission means that input can be injected: an X
// display with XTEST opens.
#pragma once

#include <functional>

#include <QString>
#include <QStringList>

#include "app/ui/method_call.h"
#include "app/ui/window_hub.h"

namespace kavora {

inline constexpr char kPermissionChannel[] = "kavora/permissions";
inline constexpr char kPermissionRegistrarKey[] = "KavoraPermissionPlugin";

class PermissionService {
 public:
  struct Platform {
    // True when the process may inject input.
    std::function<bool()> accessibility_granted;
    // The prompt of "request" for the accessibility permission.
    std::function<void()> prompt_accessibility;
    // Opens one settings program (argv); false when it could not be started.
    std::function<bool(const QStringList& command)> open;
  };

  explicit PermissionService(Platform platform) : platform_(std::move(platform)) {}

  // The settings programs tried in order for an id; the first that starts wins.
  static QList<QStringList> SettingsCommands(const QString& id);

  void HandleMethodCall(const QString& method, const QVariant& arguments,
                        const MethodReply& reply) const;

 private:
  Platform platform_;
};

// The platform as this machine has it: the XTEST probe, no prompt (X has no such
// permission to grant), settings programs started detached from PATH.
PermissionService::Platform LinuxPermissionPlatform();

// Registers the service on one engine's channel.
void RegisterPermissionPlugin(WindowController& controller, PermissionService::Platform platform);

}  // namespace kavora
