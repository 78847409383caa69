// kavora-pc's command line, read before anything starts: "--help" and "--version" answer
// and end, an argument the app does not know ends with an error, and only a launch that
// passes goes on to the single instance, the windows and the service.
#pragma once

#include <QString>
#include <QStringList>

namespace kavora {

struct CommandLine {
  enum class Action { kRun, kHelp, kVersion, kError };
  Action action = Action::kRun;
  // kRun: "plugins" or "settings" when the launch names that window, else empty.
  QString window;
  // kError: what was wrong, one line without the program's name.
  QString error;
};

// `arguments` holds the program name first. Qt's own options ("-platform xcb",
// "-session ID" from a session manager, ...) pass, as Qt reads them itself.
CommandLine ParseCommandLine(const QStringList& arguments);

// The text "--help" prints.
QString CommandLineUsage();
// The line "--version" prints.
QString VersionLine();

// Exit statuses of a launch that ends before the app runs.
inline constexpr int kExitUsage = 2;

}  // namespace kavora
