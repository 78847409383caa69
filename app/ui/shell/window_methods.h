// The app's windows and the method calls between them: which window an argument runs,
// the secondary windows' options, the main window's size rule, opening or refocusing a
// secondary window, the main window's handler and the secondary windows' side of the calls.
#pragma once

#include <QList>
#include <QSize>
#include <QString>
#include <functional>
#include <optional>

#include "app/ui/shell/window_hub.h"

namespace kavora {

inline constexpr char kPluginsWindowArgument[] = "plugins";
inline constexpr char kSettingsWindowArgument[] = "settings";

inline constexpr char kMethodIsRunning[] = "bridge.isRunning";
inline constexpr char kMethodReloadPlugins[] = "bridge.reloadPlugins";
inline constexpr char kMethodPollDiagnostics[] = "bridge.pollDiagnostics";
inline constexpr char kMethodSetPollingPolicy[] = "bridge.setPollingPolicy";
inline constexpr char kMethodSetLogFileEnabled[] = "bridge.setLogFileEnabled";
inline constexpr char kMethodWindowFocus[] = "window_focus";

enum class WindowKind { kMain, kPlugins, kSettings };

// "plugins" and "settings" pick their windows; anything else, the empty text included,
// runs the main window.
WindowKind WindowKindFor(const QString& argument);

// The window a command line asks for: its first argument that is not an option, when
// that is "plugins" or "settings"; otherwise empty (the main window alone). `arguments`
// holds the program name first.
QString WindowArgumentFromCommandLine(const QStringList& arguments);

struct WindowOptions {
  QSize size;
  bool centred = true;
  QSize minimum;
  bool transparent_background = true;
  bool skip_taskbar = false;
  QString title;
};

inline constexpr char kMainWindowTitle[] = "Kavora PC";
// The options a secondary window applies before it is shown; none for the main window,
// whose size and limits come from the runner.
std::optional<WindowOptions> SecondaryWindowOptions(WindowKind kind);

inline constexpr QSize kMainWindowMinimum{560, 480};
inline constexpr QSize kMainWindowMaximum{780, 900};
inline constexpr QSize kMainWindowDefault{720, 560};
// The main window's size after loading: the loaded size when it lies within 720–780 wide
// and 560–900 high, otherwise 720×560.
QSize FitMainWindowSize(QSize loaded);

// Each lists the windows afresh and takes the first match.
std::optional<WindowId> FindWindowWithArgument(const WindowHub& hub, const QString& argument);
std::optional<WindowId> FindMainWindow(const WindowHub& hub);

// openPluginsWindow / openSettingsWindow: shows and sends "window_focus" to an existing
// window (ignoring that call's answer) or creates the window. Answers an error text, empty
// on success.
QString OpenSecondaryWindow(WindowController& caller, const QString& argument);

// The part of the bridge repository that the main window's handler drives.
class MainWindowBridge {
 public:
  struct JobCounters {
    QString name;
    qint64 runs = 0;
    qint64 skipped = 0;
    qint64 failures = 0;
  };

  virtual ~MainWindowBridge() = default;
  virtual bool IsRunning() const = 0;
  virtual void ReloadPlugins(std::function<void(bool)> done) = 0;
  virtual void PollDiagnostics(std::function<void(QList<JobCounters>)> done) = 0;
  virtual void SetPollingPolicy(qint64 high_ms, qint64 normal_ms, qint64 low_ms,
                                std::function<void(bool)> done) = 0;
  virtual void SetLogFileEnabled(bool enabled, std::function<void(bool)> done) = 0;
};

// registerMainWindowBridgeHandlers: unless the controller's window is the plugins window,
// installs the main window's handler over `bridge`, which must outlive the controller.
void RegisterMainWindowBridgeHandlers(WindowController& controller, MainWindowBridge* bridge);

// The handler of the plugins and settings windows: "window_focus" shows and focuses them.
void RegisterSecondaryWindowHandler(WindowController& controller);

// The secondary windows' side of the calls, with the fallbacks used when no main window
// exists or the call fails. Callbacks are dropped when the controller is gone.
class MainWindowClient {
 public:
  explicit MainWindowClient(WindowController* self) : self_(self) {}

  // Only a true answer counts as running.
  void IsRunning(std::function<void(bool)> done) const;
  // Only a true answer counts; no main window: false without a call.
  void ReloadPlugins(std::function<void(bool)> done) const;
  // Job name to {"runs", "skipped", "failures"}; no main window or a null answer: empty.
  // A failed call or an answer that is no map: nullopt, so that the caller keeps what
  // it shows rather than taking the failure for "no jobs".
  void PollDiagnostics(std::function<void(std::optional<QVariantMap>)> done) const;
  void SetPollingPolicy(qint64 high_ms, qint64 normal_ms, qint64 low_ms,
                        std::function<void(bool)> done) const;
  // Asks "bridge.isRunning" first: not running is success without a second call.
  void SetLogFileEnabled(bool enabled, std::function<void(bool)> done) const;

 private:
  // Calls the main window, or answers `fallback` when there is none.
  void Call(const QString& method, const QVariant& argument, MethodAnswer fallback,
            AnswerCallback done) const;
  WindowController* self_;
};

}  // namespace kavora
