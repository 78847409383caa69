// Drives kavora-pc on an X server as a person would: an isolated home for the app, its
// windows found by title, grabbed as images and clicked with xdotool, and phonesim as the
// phone. Shared by the Xvfb tests and the demonstration.
#pragma once

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>

namespace kavora::testing {

// The theme's colours as they appear on screen.
inline const QColor kBackground(0x0A, 0x0A, 0x0A);
inline const QColor kSurface(0x1E, 0x1E, 0x1E);
inline const QColor kAccent(0x3C, 0x82, 0xF6);
// Filled buttons and the selected segment: the accent shade that carries white labels.
inline const QColor kAccentFill(0x2B, 0x6B, 0xE8);
inline const QColor kText(0xE5, 0xE7, 0xEB);
inline const QColor kMuted(0x8B, 0x93, 0xA1);
inline const QColor kError(0xEB, 0x6C, 0x6B);
inline const QColor kDisconnectedTile(0x14, 0x14, 0x14);
inline const QColor kWaitingTile(0x25, 0x32, 0x4A);
inline const QColor kConnectedTile(0x16, 0x35, 0x28);
inline const QColor kGreen(0x34, 0xC7, 0x59);

// The main window (720×560) as laid out: the status card's icon tile (24 + 16 from the
// window's edge, below the top bar), the "Start Service"/"Stop Service" button under the
// status line, and the pairing dialog's row of number buttons.
inline const QRect kStatusTile(40, 56 + 24 + 16, 48, 48);
inline const QPoint kServiceButton(360, 56 + 24 + 16 + 48 + 16 + 24);
inline const QRect kNumberRow(150, 335, 324, 20);
// The top bar's last button, which opens the plugins window, and that window's title.
inline const QPoint kPluginsButton(720 - 8 - 24, 28);
inline const QString kPluginsTitle = QString::fromUtf8("Kavora PC \xE2\x80\x94 Plugins");

// Runs a helper program to completion and answers its standard output (empty on failure).
QString RunTool(const QString& program, const QStringList& args);

// The first visible X window with exactly this title, waiting for it to appear.
QString FindWindow(const QString& title, int timeout_ms = 30000);
QSize WindowSize(const QString& id);

// Grabs the window ("root" for the whole screen) into `path` once it is painted and its
// top has settled (two grabs in a row alike there, so that start-up animations have run
// their course; a spinner below never rests).
QImage GrabWindow(const QString& id, const QString& path);
// Grabs until `ready` holds for a grab (the window redraws on its own time); the last grab.
QImage GrabWhen(const QString& id, const QString& path,
                const std::function<bool(const QImage&)>& ready, int timeout_ms = 30000);

bool Near(QColor a, QColor b, int tolerance = 2);
// The first pixel of the image (in a region, row by row) with this colour; null when none.
QPoint Find(const QImage& image, QColor colour, QRect region = QRect(), int tolerance = 2);
// Whether any pixel of the image (in a region) has this colour.
bool Contains(const QImage& image, QColor colour, QRect region = QRect());

// The window manager's close button: a WM_DELETE_WINDOW message to the window.
bool CloseWindow(const QString& id);
// How the window stands on the X server: "unmapped" (hidden), "minimized" (its hints ask
// for the iconic state, which a window manager honours), "normal", or empty when gone.
QString WindowState(const QString& id);

// Raises the window (a secondary one may lie over it), moves the pointer there and clicks.
void Click(const QString& window, int x, int y);
inline void Click(const QString& window, QPoint at) { Click(window, at.x(), at.y()); }
// Key names as xdotool knows them ("Tab", "ctrl+a"), sent to the window.
void Keys(const QString& window, const QStringList& keys);
// Clicks mouse `button` (4 and 5 scroll) `times` at a point of the window.
void Wheel(const QString& window, int x, int y, int button, int times);
// The pointer to a window's bottom-right corner, out of the way of hover highlights.
void ParkPointer(const QString& window, QSize size);
// The pointer's position on the screen, as the X server reports it.
QPoint PointerPosition();

// A private HOME and XDG folders for the app, with its preferences written first: the
// service on `port`, not started at launch, no log file, no login item.
class IsolatedHome {
 public:
  explicit IsolatedHome(int port);
  bool ok() const { return ok_; }
  QString path() const { return dir_.path(); }
  QString filePath(const QString& name) const { return dir_.filePath(name); }
  // The system environment with this home, the X platform, software rendering and a
  // marketplace on loopback where nothing answers.
  const QProcessEnvironment& environment() const { return env_; }
  QProcessEnvironment& environment() { return env_; }
  QString Preferences() const;
  int port() const { return port_; }

 private:
  QTemporaryDir dir_;
  QProcessEnvironment env_;
  int port_;
  bool ok_ = false;
};

// kavora-pc as a child process. With `collect_log` its output is kept (and the pairing
// dialog's options traced into it); otherwise it goes to this process's output.
class AppProcess : public QProcess {
 public:
  AppProcess() = default;
  ~AppProcess();
  bool Start(const QString& program, const QProcessEnvironment& env, bool collect_log,
             const QStringList& args = {});
  // SIGTERM, the logout path; true when the app left on its own.
  bool Terminate(int timeout_ms = 60000);
  const QString& log() const { return log_; }

  // The options of the next pairing dialog the app traces, after `seen` earlier ones.
  QStringList AwaitDialog(int seen, int timeout_ms = 60000);
  int DialogsSeen() const;

 private:
  QString log_;
};

// One run of the phonesim built beside this library; its output is collected as it comes.
class Phone {
 public:
  // A command with its operands, then the phone's options.
  explicit Phone(const QStringList& args);
  // `phonesim pair` (see PairArguments).
  Phone(const QString& device_id, const QString& name, int port, const QString& state, int hold_s);
  ~Phone();
  QString PickedNumber() const;
  bool Finish(int timeout_ms = 90000);
  int ExitCode() const { return process_.exitCode(); }
  const QString& output() const { return output_; }

 private:
  QProcess process_;
  QString output_;
};

// The arguments of `phonesim pair` against the app on `port`, holding the session for
// `hold_s` seconds once paired.
QStringList PairArguments(const QString& device_id, const QString& name, int port,
                          const QString& state, int hold_s);

// Waits for a grab of the window with this colour in the region (saved in `path`).
QImage AwaitColour(const QString& window, const QString& path, QColor colour, QRect region,
                   int timeout_ms = 60000);

// Clicks the pairing dialog's number `index` (0 to 3), or "Reject" for -1, found on a grab
// (saved in `path`): the numbers by their accent fill, "Reject" by its error-coloured label.
// False when the control is not on screen.
bool ClickInPairingDialog(const QString& window, int index, const QString& path);

}  // namespace kavora::testing
