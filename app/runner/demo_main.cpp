// kavora-pc-demo: the whole system on an X display (a virtual one, as run.sh starts it):
// Kavora PC with a private home, phonesim pairing through the real dialog, the pointer
// moved and a deck button pressed from the phone into a key viewer of the demo's own, a
// screenshot of every step.
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPainter>
#include <QRect>
#include <QRasterWindow>
#include <QTest>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/testing/desktop_driver.h"
#include "firmware/base/loopback_port.h"

namespace {

using namespace kavora::testing;  // NOLINT: the driver's vocabulary is the demo's

void Say(const QString& line) {
  // The flush below makes each step show up as it happens, even when stdout is a pipe or a file
  // and therefore buffered in blocks.
  std::printf("demo: %s\n", qPrintable(line));
  std::fflush(stdout);
}

// The phone's lines, indented under the step that ran it, without the handshake's detail.
void Echo(const QString& output) {
  // A line is dropped when one of these texts occurs anywhere in it, not just at its start, so new
  // phonesim wording shows up until it is added here.
  static const QStringList detail = {
      QStringLiteral("connect to "),           QStringLiteral("host answered"),
      QStringLiteral("signing challenge"),     QStringLiteral("dtls "),
      QStringLiteral("answering the channel"), QStringLiteral("channel authenticated"),
      QStringLiteral("closing the channel"),   QStringLiteral("channel ended"),
      QStringLiteral("registering this"),      QStringLiteral("identity registered")};
  for (const QString& line : output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    if (std::any_of(detail.begin(), detail.end(),
                    [&](const QString& d) { return line.contains(d); })) {
      continue;
    }
    std::printf("    %s\n", qPrintable(line));
  }
  std::fflush(stdout);
}

constexpr char kUsage[] =
    "usage: kavora-pc-demo [--out FOLDER]\n"
    "  Runs Kavora PC and phonesim on the X display in DISPLAY (meant for a virtual one;\n"
    "  run.sh --demo starts it) and saves a screenshot of each step in FOLDER\n"
    "  (default: demo-screenshots/<time> under the current folder).\n";

// A small window that holds the keyboard focus while the phone presses its deck button
// and shows the keys that arrive, so that the last screenshot shows where the key went.
class KeyViewer : public QRasterWindow {
 public:
  // The fixed place and size keep the window at the lower left of the screen, where the
  // full-screen grab after the key press shows it.
  KeyViewer() {
    setTitle(QStringLiteral("Key viewer"));
    setGeometry(20, 600, 440, 150);
  }
  const QStringList& keys() const { return keys_; }

 protected:
  // Records one text per key press. For Shift+Up the Shift press arrives first and is ignored; the
  // Up press then carries the Shift modifier and is stored as the whole combination.
  void keyPressEvent(QKeyEvent* event) override {
    // A modifier pressed on its own is part of the combination that follows.
    switch (event->key()) {
      case Qt::Key_Shift:
      case Qt::Key_Control:
      case Qt::Key_Alt:
      case Qt::Key_Meta:
        return;
      default:
        break;
    }
    keys_ << QKeySequence(event->keyCombination()).toString();
    // Asks for a repaint, which happens later from the event loop, so the caller has to keep that
    // loop running before it takes a picture.
    update();
  }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(QRect(QPoint(), size()), QColor(0xF3, 0xF4, 0xF6));
    painter.setPen(QColor(0x11, 0x18, 0x27));
    QFont font = painter.font();
    font.setPixelSize(16);
    painter.setFont(font);
    painter.drawText(QRect(16, 12, width() - 32, 24), Qt::AlignLeft,
                     QStringLiteral("Key viewer (has the keyboard focus). Keys here:"));
    font.setPixelSize(40);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(QRect(16, 48, width() - 32, height() - 60), Qt::AlignLeft | Qt::AlignVCenter,
                     keys_.isEmpty() ? QStringLiteral("(none yet)")
                                     : keys_.join(QStringLiteral("  ")));
  }

 private:
  QStringList keys_;
};

// Runs the steps in a fixed order, each relying on the state the one before left behind, and stops
// at the first failure. The app process is a member so that Fail can quote its log from any step.
class Demo {
 public:
  explicit Demo(QString out) : out_(std::move(out)) {}

  // Returns the process's exit status: 0 when all steps passed, or the 1 that Fail returns. The
  // waits inside also run this process's own event loop, which the key viewer needs for its input
  // and painting.
  int Run() {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) return Fail("DISPLAY is not set");
    if (!QDir().mkpath(out_)) return Fail("cannot create " + out_);
    // Done after the folder exists, so that the screenshot paths and the messages name the full
    // path whatever form the caller gave.
    out_ = QDir(out_).absolutePath();
    // One port for the whole run: the private home is prepared with it, and each phonesim call
    // below is given the same number.
    const int port = padwire::testing::FreeLoopbackUdpPort();
    IsolatedHome home(port);
    if (!home.ok()) return Fail("cannot prepare a private home folder");
    Say(QStringLiteral("Kavora PC runs on the X display %1 with a private home folder (%2), "
                       "so your own settings and phone list are left alone.")
            .arg(qEnvironmentVariable("DISPLAY"), home.path()));
    Say(QStringLiteral("Its service will listen on UDP port %1; phonesim, the phone, talks to "
                       "it over loopback (127.0.0.1).")
            .arg(port));

    // The pointer off the window, so that no hover state shows in the first shots.
    RunTool(QStringLiteral("xdotool"),
            {QStringLiteral("mousemove"), QStringLiteral("1270"), QStringLiteral("790")});
    if (!app_.Start(QStringLiteral(KAVORA_PC_BINARY), home.environment(), true)) {
      return Fail("kavora-pc did not start");
    }
    const QString main = FindWindow(QStringLiteral("Kavora PC"), 60000);
    if (main.isEmpty()) return Fail("the main window did not appear");
    // Only a null image counts as failure here. The later status checks also look for the expected
    // colour in the returned image.
    if (AwaitColour(main, Shot("01-main-window"), kDisconnectedTile,
                    kStatusTile.adjusted(8, 8, -8, -8))
            .isNull()) {
      return Fail("no screenshot of the main window");
    }
    Say(QStringLiteral("Step 1: the main window is open; the service is stopped."));

    // The button's place is a fixed point within the main window, so a change in the window's
    // layout needs a matching change of these constants.
    Click(main, kServiceButton.x(), kServiceButton.y());
    if (!Contains(AwaitColour(main, Shot("02-service-waiting"), kWaitingTile,
                              kStatusTile.adjusted(2, 2, -2, -2)),
                  kWaitingTile, kStatusTile.adjusted(2, 2, -2, -2))) {
      return Fail("the service did not start (it needs Avahi on the D-Bus system bus)");
    }
    Say(QStringLiteral("Step 2: clicked \"Start Service\"; the app waits for a phone."));

    // Shared by the pairing phone and the later commands, so that they run with the state that
    // pairing left instead of starting as a new phone.
    const QString state = home.filePath(QStringLiteral("phone.json"));
    {
      // The inner block ends this phone's lifetime before RunPhone starts others with the same
      // state file.
      Phone phone(QStringLiteral("demo-phone"), QStringLiteral("Demo Phone"), port, state, 3);
      const QStringList options = app_.AwaitDialog(0);
      // The dialog has to offer exactly four numbers; an empty list, when none appeared, fails
      // here too.
      if (options.size() != 4) return Fail("no pairing dialog appeared", phone.output());
      if (!QTest::qWaitFor([&] { return !phone.PickedNumber().isEmpty(); }, 60000)) {
        return Fail("phonesim showed no number", phone.output());
      }
      const QString number = phone.PickedNumber();
      // The position in the list also tells which button to click. With options 12, 47, 63, 80 and
      // 63 on the phone, the index is 2.
      const int index = options.indexOf(number);
      if (index < 0) return Fail("the dialog does not offer " + number, phone.output());
      Say(QStringLiteral("Step 3: phonesim asks to pair and shows %1; the dialog offers %2.")
              .arg(number, options.join(QStringLiteral(", "))));
      AwaitColour(main, Shot("03-pairing-dialog"), kAccentFill, kNumberRow);
      if (!ClickInPairingDialog(main, index, Shot("03-pairing-dialog"))) {
        return Fail("the number buttons are not on screen");
      }
      Say(QStringLiteral("Step 4: clicked %1 in the dialog.").arg(number));
      if (!Contains(AwaitColour(main, Shot("04-paired"), kConnectedTile,
                                kStatusTile.adjusted(2, 2, -2, -2)),
                    kConnectedTile, kStatusTile.adjusted(2, 2, -2, -2))) {
        return Fail("the phone did not connect", phone.output());
      }
      // The connected tile alone is not enough: phonesim must also end by itself and report
      // success.
      if (!phone.Finish() || phone.ExitCode() != 0) return Fail("pairing failed", phone.output());
      Say(QStringLiteral("The phone is paired and connected; phonesim said:"));
      Echo(phone.output());
    }

    // The starting point against which the move is judged. The demo checks that the pointer moved,
    // not that it moved by exactly (120, 80).
    const QPoint before = PointerPosition();
    GrabWithPointer(Shot("05-pointer-before"), before);
    Say(QStringLiteral("Step 5: the pointer is at (%1, %2); the phone moves it by (120, 80).")
            .arg(before.x())
            .arg(before.y()));
    QString output;
    if (!RunPhone(port, state,
                  {QStringLiteral("move"), QStringLiteral("120"), QStringLiteral("80")}, &output)) {
      return Fail("phonesim move failed", output);
    }
    Echo(output);
    // Starts equal to before, so a wait that times out leaves the two equal and the check further
    // down reports it. That is why the wait's own result is dropped.
    QPoint after = before;
    (void)QTest::qWaitFor(
        [&] {
          after = PointerPosition();
          return after != before;
        },
        10000);
    // Saved ahead of the check, so that a failed move leaves a picture too.
    GrabWithPointer(Shot("06-pointer-after"), after);
    if (after == before) return Fail("the pointer did not move");
    Say(QStringLiteral("The pointer is now at (%1, %2).").arg(after.x()).arg(after.y()));

    Say(QStringLiteral("Step 6: the phone asks for its deck buttons:"));
    if (!RunPhone(port, state, {QStringLiteral("catalog")}, &output)) {
      return Fail("phonesim catalog failed", output);
    }
    Echo(output);
    // The key goes to whatever holds the keyboard focus: here, the key viewer.
    KeyViewer viewer;
    // The window has to be on screen before xdotool can give it the focus, hence the wait for
    // exposure between the two.
    viewer.show();
    if (!QTest::qWaitForWindowExposed(&viewer, 10000)) return Fail("the key viewer did not open");
    // Sets the X input focus directly, and --sync waits until it has changed, so the key press
    // that follows does not go to another window.
    RunTool(QStringLiteral("xdotool"),
            {QStringLiteral("windowfocus"), QStringLiteral("--sync"),
             QString::number(viewer.winId())});
    Say(
        QStringLiteral("and presses the \"Keyboard Shortcut\" button with Shift+Up "
                       "(com.kavora.hotkey) while the demo's key viewer has the keyboard focus:"));
    if (!RunPhone(port, state,
                  {QStringLiteral("press"), QStringLiteral("com.kavora.hotkey"),
                   QStringLiteral("combo"), QStringLiteral(R"({"combo":"Shift+Up"})")},
                  &output)) {
      return Fail("the deck button press failed", output);
    }
    Echo(output);
    // Built through QKeySequence like the viewer's own entries, so both sides spell the
    // combination the same way.
    const QString pressed = QKeySequence(Qt::SHIFT | Qt::Key_Up).toString();
    (void)QTest::qWaitFor([&] { return viewer.keys().contains(pressed); }, 10000);
    // A grab of the screen shows the viewer with the keys it received.
    QTest::qWait(200);
    // Grabs the whole screen, not just the viewer, and does so before the check, so that a missing
    // key can be looked into from the picture.
    GrabWindow(QStringLiteral("root"), Shot("07-after-press"));
    if (!viewer.keys().contains(pressed)) {
      return Fail("the key viewer received no " + pressed + " (keys: " +
                  viewer.keys().join(QStringLiteral(", ")) + ")");
    }
    Say(QStringLiteral("The key arrived in the key viewer: %1.").arg(pressed));

    Say(QStringLiteral("Step 7: Kavora PC is asked to quit (SIGTERM, as at logout)."));
    if (!app_.Terminate()) return Fail("kavora-pc did not quit");
    Say(QStringLiteral("Done. The screenshots are in %1:").arg(out_));
    // Sorted by name, which is the order of the steps thanks to the two-digit prefixes. A folder
    // that already held PNG files lists those as well.
    for (const QString& name :
         QDir(out_).entryList({QStringLiteral("*.png")}, QDir::Files, QDir::Name)) {
      std::printf("    %s\n", qPrintable(name));
    }
    return 0;
  }

 private:
  // For example, "04-paired" gives 04-paired.png in the output folder.
  QString Shot(const char* name) const {
    return out_ + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png");
  }

  // The whole screen, with a ring where the pointer is (X leaves the cursor out of grabs).
  void GrabWithPointer(const QString& path, QPoint pointer) {
    // The grab's origin is the screen's corner, so the pointer's screen position can be used as
    // image coordinates without conversion.
    QImage screen = GrabWindow(QStringLiteral("root"), path);
    if (screen.isNull()) return;
    QPainter painter(&screen);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0xEB, 0x6C, 0x6B), 3));
    painter.drawEllipse(pointer, 14, 14);
    painter.drawLine(pointer - QPoint(22, 0), pointer + QPoint(22, 0));
    painter.drawLine(pointer - QPoint(0, 22), pointer + QPoint(0, 22));
    // Painting has to end before the image is saved; the marked picture is then written to the
    // path given to the grab.
    painter.end();
    screen.save(path);
  }

  // Runs one phonesim command as a process of its own. The output is handed back on failure too,
  // so that the caller can pass it to Fail.
  static bool RunPhone(int port, const QString& state, QStringList command, QString* output) {
    command << QStringLiteral("--port") << QString::number(port) << QStringLiteral("--state")
            << state << QStringLiteral("--wait") << QStringLiteral("30");
    Phone phone(command);
    const bool finished = phone.Finish(60000);
    *output = phone.output();
    return finished && phone.ExitCode() == 0;
  }

  // Returns 1 so that a step can report and leave Run in one statement. Of the app's log only the
  // last 4000 characters are printed, as the end is closest to the failure.
  int Fail(const QString& why, const QString& phone_output = QString()) {
    std::fprintf(stderr, "demo: FAILED: %s\n", qPrintable(why));
    if (!phone_output.isEmpty())
      std::fprintf(stderr, "phonesim said:\n%s\n", qPrintable(phone_output));
    if (!app_.log().isEmpty()) {
      std::fprintf(stderr, "Kavora PC said:\n%s\n", qPrintable(app_.log().right(4000)));
    }
    std::fprintf(stderr, "demo: the screenshots so far are in %s\n", qPrintable(out_));
    return 1;
  }

  // As given by the caller until Run has made it absolute.
  QString out_;
  AppProcess app_;
};

// A runtime folder of the demo's own (private, removed at the end) where the caller has
// none, as under sudo or on a console: Qt would otherwise warn and make one in /tmp.
class RuntimeFolder {
 public:
  RuntimeFolder() {
    // A folder the caller already has is used as it is, and path_ stays empty.
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) return;
    // mkdtemp needs the six X at the end and overwrites them in place, so the text must be a
    // writable string; afterwards it holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "kavora-demo-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;  // mode 0700
    path_ = pattern;
    // Set in this process's environment, so Qt here and child processes that inherit the
    // environment find the folder.
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(path_));
  }
  ~RuntimeFolder() {
    // Empty means that no folder was made here, so the caller's own is never removed.
    if (path_.empty()) return;
    // The overload with an error code reports a failed removal without throwing, which matters in
    // a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  RuntimeFolder(const RuntimeFolder&) = delete;
  RuntimeFolder& operator=(const RuntimeFolder&) = delete;

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  // On the X display with the app: the demo grabs and paints images and shows the key
  // viewer there (on X whatever platform the caller's environment names).
  qputenv("QT_QPA_PLATFORM", "xcb");
  // Declared before the application so that the variable is set when Qt starts, and so that the
  // folder is removed only after the application object is gone.
  const RuntimeFolder runtime;
  QGuiApplication app(argc, argv);
  QString out = QStringLiteral("demo-screenshots/") +
                QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
  // Read after the application is constructed, since Qt takes the options it knows out of the
  // list; what remains is the demo's own.
  const QStringList args = QCoreApplication::arguments();
  for (int i = 1; i < args.size(); ++i) {
    // "--out" as the last argument has no folder after it, so it falls through to the usage text
    // and exit status 2.
    if (args[i] == QStringLiteral("--out") && i + 1 < args.size()) {
      out = args[++i];
    } else {
      // Usage that was asked for goes to stdout with status 0; after a mistake it goes to stderr
      // with status 2.
      std::fputs(kUsage, args[i] == QStringLiteral("--help") ? stdout : stderr);
      return args[i] == QStringLiteral("--help") ? 0 : 2;
    }
  }
  // The temporary Demo, and the app process it holds, is destroyed at the end of this statement,
  // before the application object and the runtime folder.
  return Demo(out).Run();
}
