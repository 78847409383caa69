// The runner's permission plugin, registered on every window's engine: the channel
// "kavora/permissions" served by the settings' PermissionService over the XTEST probe.
#pragma once

#include <memory>

#include "app/settings/host_permission.h"
#include "app/ui/shell/window_hub.h"

namespace kavora {

inline constexpr char kPermissionRegistrarKey[] = "KavoraPermissionPlugin";

// Each engine gets its own service object; `probe` answers whether input can be injected.
void RegisterPermissionPlugin(WindowController& controller,
                              std::shared_ptr<InputAccessProbe> probe);

}  // namespace kavora
