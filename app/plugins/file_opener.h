// Opens a file or folder in the user's desktop application for it. Injectable so tests
// record what would be opened instead of opening it.
#pragma once

#include <QString>
#include <functional>

#include "firmware/base/error.h"

namespace kavora {

// Opens `path` and waits; an error carries the opener's standard-error text.
using FileOpener = std::function<padwire::Error(const QString& path)>;

// Runs `xdg-open <path>` with an argument list (never through a shell).
FileOpener XdgOpener();

}  // namespace kavora
