// Opens a file or folder in the user's desktop application for it. Injectable so tests
// record what would be opened instead of opening it.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

#include "firmware/base/error.h"

namespace kavora {

// Opens `path` and waits; an error carries one plain sentence for the user (the
// opener's own output goes to the log).
using FileOpener = std::function<padwire::Error(const QString& path)>;

// Runs `xdg-open <path>` with an argument list (never through a shell).
FileOpener XdgOpener();

// What a failed `xdg-open` run means for the user, by its documented exit status:
// 2 the target does not exist, 3 no application opens it, anything else a failure to
// open. `started` false: xdg-open could not be run at all. Logs `path`, the status and
// the program's standard error, which names helper scripts and line numbers.
QString OpenerFailureText(const QString& path, bool started, int exit_code,
                          const QByteArray& standard_error);

}  // namespace kavora
