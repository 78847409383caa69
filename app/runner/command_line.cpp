/*
 * Turns the launch arguments into one decision: run, perhaps with a window to open, print help or
 * the version, or stop with an error. ParseCommandLine goes over the arguments twice, first for
 * help and version requests, then to check them in order until the first error. Qt's options are
 * recognised and skipped, with two tables of names deciding whether a value may follow. Nothing is
 * printed here; the caller gets the result and the texts to show.
 */
#include "app/runner/command_line.h"

#include <array>

#include "app/settings/startup_integration.h"
#include "app/ui/shell/window_methods.h"

namespace kavora {

namespace {

// QGuiApplication's and QApplication's options: those that take a value, then flags.
constexpr std::array kQtValueOptions = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
    "qwindowicon", "qwindowtitle", "session", "display", "style", "stylesheet",
    "qmljsdebugger"};
constexpr std::array kQtFlags = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

// The match is exact and case-sensitive; N lets both tables, which differ in length, share it.
template <std::size_t N>
bool Contains(const std::array<const char*, N>& names, QStringView name) {
  for (const char* n : names) {
    if (name == QLatin1String(n)) return true;
  }
  return false;
}

CommandLine Error(QString text) {
  CommandLine line;
  line.action = CommandLine::Action::kError;
  line.error = std::move(text);
  return line;
}

}  // namespace

CommandLine ParseCommandLine(const QStringList& arguments) {
  CommandLine line;
  // A separate pass, so that a request for help wins even after a mistake. It also matches where a
  // Qt option's value would stand, and if help and version are both given, the first one decides.
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
      line.action = CommandLine::Action::kHelp;
      return line;
    }
    if (argument == QLatin1String("--version")) {
      line.action = CommandLine::Action::kVersion;
      return line;
    }
  }
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    // Must come before the dash check, which would reject it as an unknown option.
    if (argument == QLatin1String(StartupIntegration::kStartupArgument)) continue;
    if (argument.startsWith(QLatin1Char('-'))) {
      // Qt takes "-name", "--name" and "-name=value" alike.
      QStringView name = QStringView(argument).sliced(argument.startsWith(u"--") ? 2 : 1);
      // For --platform=wayland the name is cut to platform and has_value is true.
      const qsizetype equals = name.indexOf(QLatin1Char('='));
      const bool has_value = equals >= 0;
      if (has_value) name = name.first(equals);
      if (Contains(kQtValueOptions, name)) {
        if (has_value) continue;
        if (i + 1 >= arguments.size()) return Error(argument + QStringLiteral(" needs a value"));
        // Steps over the value, so that xcb in "-platform xcb" is not taken for a window name.
        ++i;
        continue;
      }
      if (Contains(kQtFlags, name) && !has_value) continue;
      return Error(QStringLiteral("unknown option ") + argument);
    }
    // kMain is treated as naming no separate window, so "main" itself is refused too.
    if (WindowKindFor(argument) == WindowKind::kMain) {
      return Error(QStringLiteral("unknown argument ") + argument);
    }
    // Naming the same window twice is refused as well.
    if (!line.window.isEmpty()) {
      return Error(QStringLiteral("one window at a time: ") + line.window +
                   QStringLiteral(" or ") + argument);
    }
    line.window = argument;
  }
  return line;
}

QString CommandLineUsage() {
  return QStringLiteral(
      "Usage: kavora-pc [settings | plugins] [--startup]\n"
      "       kavora-pc --help | --version\n"
      "\n"
      "Kavora PC: a phone as remote control and button deck for this desktop. One instance\n"
      "runs per user; launching it again brings back the running one's main window.\n"
      "\n"
      "  settings    open the Settings window (in the running instance, if there is one)\n"
      "  plugins     open the Plugins window (in the running instance, if there is one)\n"
      "  --startup   a launch at login: the main window stays hidden when a tray icon\n"
      "              leads back to it\n"
      "  --help      show this text and exit\n"
      "  --version   show the version and exit\n"
      "\n"
      "Qt's own options (-platform, -display, -style, ...) are passed on to Qt.\n");
}

QString VersionLine() { return QStringLiteral("kavora-pc " KAVORA_VERSION "\n"); }

}  // namespace kavora
