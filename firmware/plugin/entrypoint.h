#pragma once

#include <string>

#include "firmware/base/error.h"

namespace padwire::plugin {

// The program a plugin runs: `entrypoint` joined to `plugin_dir`, which must stay inside
// the folder and exist (links followed). No ".exe" fallback here.
Result<std::string> ResolveEntrypoint(const std::string& plugin_dir,
                                      const std::string& entrypoint);

}  // namespace padwire::plugin
