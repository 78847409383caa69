/*
 * Acts on the app from outside its process: small wrappers run xdotool and import, or speak Xlib
 * directly, and pass window ids around as strings. FindWindow gives the id that the grabbing,
 * clicking and closing functions take. What the app shows is judged by colour on a grab, with Find
 * as the common search beneath Contains, AwaitColour and ClickInPairingDialog. IsolatedHome
 * prepares the environment that AppProcess::Start takes, while AppProcess and Phone gather child
 * output through signals, so their waits have to keep the event loop turning.
 */
#include "app/testing/desktop_driver.h"

#include <signal.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>
#include <cstdlib>

#include "app/settings/host_settings.h"
#include "app/settings/preference_store.h"
#include "app/settings/settings_repository.h"

// After Qt's headers: Xlib defines macros (None, Bool, Status) that would clash with them.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kavora::testing {

// A failed start, a run of over 30 seconds and a non-zero exit all answer an empty string, the
// same as a tool that prints nothing.
QString RunTool(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(30000) || p.exitCode() != 0) return QString();
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

QString FindWindow(const QString& title, int timeout_ms) {
  QString id;
  (void)QTest::qWaitFor(
      [&] {
        // xdotool reads the name as a regular expression, so the title is escaped and anchored;
        // without the anchors a search for "Kavora PC" would also match the title of the plugins
        // window.
        const QString out = RunTool(
            QStringLiteral("xdotool"),
            {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
             QLatin1Char('^') + QRegularExpression::escape(title) + QLatin1Char('$')});
        // Several matches come one to a line and the first is taken. No output leaves the id
        // empty, which keeps the wait going.
        id = out.section(QLatin1Char('\n'), 0, 0);
        return !id.isEmpty();
      },
      timeout_ms);
  return id;
}

QSize WindowSize(const QString& id) {
  const QString out = RunTool(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), id});
  const QRegularExpressionMatch m =
      QRegularExpression(QStringLiteral("Geometry: (\\d+)x(\\d+)")).match(out);
  // An invalid QSize, not 0×0, marks a window that could not be measured.
  if (!m.hasMatch()) return QSize();
  return QSize(m.captured(1).toInt(), m.captured(2).toInt());
}

QImage GrabWindow(const QString& id, const QString& path) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QImage image;
  QImage previous;
  (void)QTest::qWaitFor(
      [&] {
        // Each round overwrites the same file, so `path` ends up holding the last grab.
        QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), id, path});
        previous = image;
        image = QImage(path);
        // Pure black at the centre counts as not yet painted. The theme's darkest background is
        // 0x0A per channel, so a painted window passes.
        const bool painted =
            !image.isNull() &&
            image.pixelColor(image.width() / 2, image.height() / 2) != QColor(Qt::black);
        const QRect top(0, 0, image.width(), 120);
        // At least two grabs are needed, since the first has no predecessor. After 30 seconds the
        // last grab is returned even if it never settled, and it may be null.
        return painted && !previous.isNull() && image.copy(top) == previous.copy(top);
      },
      30000);
  return image;
}

// The caller has to test the returned image again, because a timeout gives the last grab with no
// other sign. `ready` must cope with a null image. One GrabWindow call may itself take 30 seconds,
// so the wait can overrun `timeout_ms`.
QImage GrabWhen(const QString& id, const QString& path,
                const std::function<bool(const QImage&)>& ready, int timeout_ms) {
  QImage image;
  (void)QTest::qWaitFor(
      [&] {
        image = GrabWindow(id, path);
        if (ready(image)) return true;
        // Time for this process's own servers to answer the app.
        QTest::qWait(200);
        return false;
      },
      timeout_ms);
  return image;
}

// The tolerance is inclusive and applies to each channel separately; alpha is ignored. At the
// default of 2, kAccent (60, 130, 246) and kAccentFill (43, 107, 232) stay distinct, being 17, 23
// and 14 apart.
bool Near(QColor a, QColor b, int tolerance) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

QPoint Find(const QImage& image, QColor colour, QRect region, int tolerance) {
  if (region.isNull()) region = image.rect();
  // Clipping lets callers pass regions that run past the image. A null image or a region wholly
  // outside it leaves nothing to scan and gives a null point.
  region &= image.rect();
  for (int y = region.top(); y <= region.bottom(); ++y) {
    for (int x = region.left(); x <= region.right(); ++x) {
      if (Near(image.pixelColor(x, y), colour, tolerance)) return QPoint(x, y);
    }
  }
  return QPoint();
}

bool Contains(const QImage& image, QColor colour, QRect region) {
  return !Find(image, colour, region).isNull();
}

namespace {

// The X server of DISPLAY for one request; closed when the request is done.
struct XConnection {
  XConnection() : display(XOpenDisplay(nullptr)) {}
  ~XConnection() {
    if (display != nullptr) XCloseDisplay(display);
  }
  // A copy would close the same Display a second time.
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  Display* display;
};

// Ignores the BadWindow of a window that has gone meanwhile.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

}  // namespace

bool CloseWindow(const QString& id) {
  XConnection x;
  bool ok = false;
  const Window window = id.toULong(&ok);
  // The empty id that FindWindow gives on a timeout fails the conversion and ends here.
  if (x.display == nullptr || !ok) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x.display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x.display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the X server delivers the event to the client that created the
  // window. True means the message was sent, not that the window has closed.
  const bool sent = XSendEvent(x.display, window, False, NoEventMask, &event) != 0;
  XFlush(x.display);
  return sent;
}

QString WindowState(const QString& id) {
  XConnection x;
  bool ok = false;
  const Window window = id.toULong(&ok);
  if (x.display == nullptr || !ok) return QString();
  // Xlib's default handler ends the process on an error. The handler is global to the process, so
  // the previous one is put back; both requests in between wait for their replies, so their errors
  // arrive before that.
  XErrorHandler previous = XSetErrorHandler(&IgnoreXError);
  XWindowAttributes attributes{};
  const bool exists = XGetWindowAttributes(x.display, window, &attributes) != 0;
  XWMHints* hints = exists ? XGetWMHints(x.display, window) : nullptr;
  XSetErrorHandler(previous);
  QString state;
  if (exists) {
    // initial_state has meaning only when StateHint is set in the flags.
    const bool iconic =
        hints != nullptr && (hints->flags & StateHint) != 0 && hints->initial_state == IconicState;
    // The map state is tested first, so a window that is unmapped and also has the iconic hint is
    // reported as "unmapped".
    state = attributes.map_state == IsUnmapped ? QStringLiteral("unmapped")
            : iconic                           ? QStringLiteral("minimized")
                                               : QStringLiteral("normal");
  }
  if (hints != nullptr) XFree(hints);
  return state;
}

void Click(const QString& window, int x, int y) {
  RunTool(QStringLiteral("xdotool"), {QStringLiteral("windowraise"), window});
  // One xdotool run chains the move and the click, so the click cannot overtake the move.
  RunTool(QStringLiteral("xdotool"),
          {QStringLiteral("mousemove"), QStringLiteral("--window"), window, QString::number(x),
           QString::number(y), QStringLiteral("click"), QStringLiteral("1")});
}

void Keys(const QString& window, const QStringList& keys) {
  RunTool(QStringLiteral("xdotool"),
          QStringList{QStringLiteral("key"), QStringLiteral("--window"), window} + keys);
}

void Wheel(const QString& window, int x, int y, int button, int times) {
  RunTool(QStringLiteral("xdotool"),
          {QStringLiteral("mousemove"), QStringLiteral("--window"), window, QString::number(x),
           QString::number(y), QStringLiteral("click"), QStringLiteral("--repeat"),
           QString::number(times), QString::number(button)});
}

void ParkPointer(const QString& window, QSize size) {
  // Coordinates count from 0, so a 720×560 window gets (719, 559), its last pixel.
  RunTool(QStringLiteral("xdotool"),
          {QStringLiteral("mousemove"), QStringLiteral("--window"), window,
           QString::number(size.width() - 1), QString::number(size.height() - 1)});
}

QPoint PointerPosition() {
  const QString out = RunTool(QStringLiteral("xdotool"), {QStringLiteral("getmouselocation")});
  const QRegularExpressionMatch m =
      QRegularExpression(QStringLiteral("x:(-?\\d+) y:(-?\\d+)")).match(out);
  return m.hasMatch() ? QPoint(m.captured(1).toInt(), m.captured(2).toInt()) : QPoint(-1, -1);
}

// A short name: the app's socket lies two levels below it, and a socket path has room for
// 107 bytes only, TMPDIR (in the build tree) included.
IsolatedHome::IsolatedHome(int port)
    : dir_(QDir::tempPath() + QStringLiteral("/kavora-XXXXXX")),
      env_(QProcessEnvironment::systemEnvironment()),
      port_(port) {
  // ok_ turns true only at the save below. Every earlier return leaves it false, with env_ wholly
  // or partly unprepared, so callers check ok() before starting the app.
  if (!dir_.isValid() || port <= 0) return;
  const QString home = dir_.path();
  const QString runtime = home + QStringLiteral("/runtime");
  const QString config = home + QStringLiteral("/config/com.kavora.pcApp");
  if (!QDir().mkpath(runtime) || !QDir().mkpath(config)) return;
  // The XDG specification requires the runtime folder to be accessible to its owner alone.
  QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  env_.insert(QStringLiteral("HOME"), home);
  env_.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
  env_.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
  env_.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
  env_.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
  env_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  env_.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
  // The plugins window asks the marketplace for its catalogue: a loopback port where nothing
  // listens, unless a test serves one, so that no run looks up the real marketplace.
  env_.insert(QStringLiteral("KAVORA_SITE_URL"), QStringLiteral("http://127.0.0.1:9"));
  HostSettings settings;
  settings.port = port;
  settings.saveLogsToFile = false;
  settings.startOnLaunch = false;
  settings.launchAtLogin = false;
  ok_ = !SettingsRepository(PreferenceStore(config + QStringLiteral("/preferences.conf")))
             .save(settings);
}

QString IsolatedHome::Preferences() const {
  QFile file(dir_.path() + QStringLiteral("/config/com.kavora.pcApp/preferences.conf"));
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The child is stopped here, while log_ still exists: the base class destructor also waits for the
// process, and output arriving then would be appended to a destroyed string.
AppProcess::~AppProcess() {
  if (state() != QProcess::NotRunning) {
    kill();
    waitForFinished(10000);
  }
}

bool AppProcess::Start(const QString& program, const QProcessEnvironment& env, bool collect_log,
                       const QStringList& args) {
  QProcessEnvironment with_trace = env;
  if (collect_log) {
    with_trace.insert(QStringLiteral("KAVORA_UI_TEST_TRACE"), QStringLiteral("1"));
    QObject::connect(this, &QProcess::readyReadStandardOutput,
                     [this] { log_ += QString::fromUtf8(readAllStandardOutput()); });
  }
  setProcessEnvironment(with_trace);
  // Merging sends standard error through the one channel that the handler above reads.
  setProcessChannelMode(collect_log ? QProcess::MergedChannels : QProcess::ForwardedChannels);
  start(program, args);
  return waitForStarted(30000);
}

// An app that has already stopped counts as success. After a timeout it is still running, and the
// destructor kills it.
bool AppProcess::Terminate(int timeout_ms) {
  if (state() == QProcess::NotRunning) return true;
  ::kill(static_cast<pid_t>(processId()), SIGTERM);
  return waitForFinished(timeout_ms);
}

// `seen` works as a zero-based index into the traced dialogs: with 1, the first match is passed
// over and the second one's numbers are split into the list. This needs Start with `collect_log`,
// as log_ otherwise stays empty and the wait runs out.
QStringList AppProcess::AwaitDialog(int seen, int timeout_ms) {
  static const QRegularExpression line(QStringLiteral("\\[pairing\\] dialog options: ([0-9 ]+)"));
  QStringList options;
  (void)QTest::qWaitFor(
      [&] {
        QRegularExpressionMatchIterator it = line.globalMatch(log_);
        int n = 0;
        while (it.hasNext()) {
          const QRegularExpressionMatch m = it.next();
          if (n++ == seen) options = m.captured(1).trimmed().split(QLatin1Char(' '));
        }
        return !options.isEmpty();
      },
      timeout_ms);
  return options;
}

// Read this before provoking another dialog and pass it to AwaitDialog, which then waits for the
// new one.
int AppProcess::DialogsSeen() const {
  return log_.count(QStringLiteral("[pairing] dialog options:"));
}

Phone::Phone(const QStringList& args) {
  QObject::connect(&process_, &QProcess::readyReadStandardOutput,
                   [this] { output_ += QString::fromUtf8(process_.readAllStandardOutput()); });
  process_.setProcessChannelMode(QProcess::MergedChannels);
  process_.start(QStringLiteral(KAVORA_PHONESIM), args);
}

Phone::Phone(const QString& device_id, const QString& name, int port, const QString& state,
             int hold_s)
    : Phone(PairArguments(device_id, name, port, state, hold_s)) {}

// output_ is declared after process_ and so is destroyed before it; stopping the child first keeps
// late output from reaching a dead string.
Phone::~Phone() {
  if (process_.state() != QProcess::NotRunning) {
    process_.kill();
    process_.waitForFinished(5000);
  }
}

QString Phone::PickedNumber() const {
  static const QRegularExpression pick(QStringLiteral("pick (\\d\\d) on the desktop"));
  const QRegularExpressionMatch m = pick.match(output_);
  return m.hasMatch() ? m.captured(1) : QString();
}

bool Phone::Finish(int timeout_ms) {
  // Polling the state keeps the event loop running, so output_ goes on filling and this process's
  // own servers can answer. True says only that phonesim is no longer running; ExitCode tells how
  // it ended.
  return QTest::qWaitFor([this] { return process_.state() == QProcess::NotRunning; }, timeout_ms);
}

QStringList PairArguments(const QString& device_id, const QString& name, int port,
                          const QString& state, int hold_s) {
  return {QStringLiteral("pair"),
          QStringLiteral("--port"),
          QString::number(port),
          QStringLiteral("--state"),
          state,
          QStringLiteral("--device-id"),
          device_id,
          QStringLiteral("--name"),
          name,
          QStringLiteral("--wait"),
          QStringLiteral("45"),
          QStringLiteral("--hold"),
          QString::number(hold_s)};
}

// The last grab is returned on a timeout too, so the caller checks it for the colour.
QImage AwaitColour(const QString& window, const QString& path, QColor colour, QRect region,
                   int timeout_ms) {
  return GrabWhen(
      window, path, [&](const QImage& shot) { return Contains(shot, colour, region); }, timeout_ms);
}

bool ClickInPairingDialog(const QString& window, int index, const QString& path) {
  // Once faded in: the fill is exact only at full opacity, and the label's colour then
  // stands out on the fill.
  QImage shot;
  (void)QTest::qWaitFor(
      [&] {
        shot = GrabWindow(window, path);
        return Contains(shot, kAccentFill, kNumberRow) &&
               Contains(shot, kError, QRect(480, 380, 114, 140));
      },
      60000);
  if (index < 0) {
    // The region's height reaches past the bottom of the grab and Find clips it. The first
    // matching pixel belongs to the label, so the click lands on the control.
    const QPoint reject = Find(shot, kError, QRect(480, 120, 114, shot.height()), 12);
    if (reject.isNull()) return false;
    Click(window, reject.x(), reject.y());
    return true;
  }
  // The horizontal centre of the button: the row starts at 150, and buttons 72 wide stand 12
  // apart. Index 0 gives 186 and index 3 gives 438; an index of 4 would give 522, past the row's
  // end at 474.
  const int column = 150 + 36 + index * (72 + 12);
  // Scanning a strip one pixel wide downwards meets the button's top edge first, which makes the
  // fixed offset below valid.
  const QPoint number = Find(shot, kAccentFill, QRect(column, 120, 1, shot.height()));
  if (number.isNull()) return false;
  Click(window, column, number.y() + 28);  // the middle of the 56-point button
  return true;
}

}  // namespace kavora::testing
