// The desktop tests' common ground: kavora-pc started on a real X server in a home of its
// own, the X tools that look at and click its windows, and phonesim as the phone. Used by
// the service tests of app/ui; the screenshots stay in the build folder's "screenshots".
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <functional>
#include <memory>

#include "app/marketplace/test_https_server.h"
#include "app/settings/settings_repository.h"
#include "firmware/base/test_services.h"

namespace kavora::desktop_test {

// Runs a helper program to completion and answers its standard output.
inline QString RunTool(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(30000) || p.exitCode() != 0) return QString();
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The first X window with exactly this title, waiting for it to appear.
inline QString FindWindow(const QString& title) {
  QString id;
  (void)QTest::qWaitFor(
      [&] {
        const QString out = RunTool(
            QStringLiteral("xdotool"),
            {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
             QLatin1Char('^') + QRegularExpression::escape(title) + QLatin1Char('$')});
        id = out.section(QLatin1Char('\n'), 0, 0);
        return !id.isEmpty();
      },
      30000);
  return id;
}

// Grabs the window once it is painted and its frame has settled (the top bars of two grabs
// in a row alike, so that start-up animations have run their course; a spinner below
// them never rests).
inline QImage Screenshot(const QString& id, const QString& name) {
  QDir().mkpath(QStringLiteral(KAVORA_SCREENSHOT_DIR));
  const QString path = QStringLiteral(KAVORA_SCREENSHOT_DIR "/") + name + QStringLiteral(".png");
  QImage image;
  QImage previous;
  (void)QTest::qWaitFor(
      [&] {
        QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), id, path});
        previous = image;
        image = QImage(path);
        const bool painted =
            !image.isNull() &&
            image.pixelColor(image.width() / 2, image.height() / 2) != QColor(Qt::black);
        const QRect top(0, 0, image.width(), 120);
        return painted && !previous.isNull() && image.copy(top) == previous.copy(top);
      },
      30000);
  return image;
}

inline bool Near(QColor a, QColor b, int tolerance = 2) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// Whether any pixel of the image (in a region) has this colour.
inline bool Contains(const QImage& image, QColor colour, QRect region = QRect()) {
  if (region.isNull()) region = image.rect();
  region &= image.rect();
  for (int y = region.top(); y <= region.bottom(); ++y) {
    for (int x = region.left(); x <= region.right(); ++x) {
      if (Near(image.pixelColor(x, y), colour)) return true;
    }
  }
  return false;
}

// A loopback marketplace answering the catalogue at ".../plugins" and the package at any
// other path. It has a thread of its own: the test's thread blocks in the X tools.
class MarketplaceServer {
 public:
  // With a configuration it speaks TLS; without one, plain http (loopback only).
  MarketplaceServer(const QByteArray& catalogue, const QByteArray& package,
                    const QSslConfiguration* tls = nullptr) {
    thread_.start();
    in_thread_.moveToThread(&thread_);
    InThread([&] {
      server_ = std::make_unique<testing::TestHttpServer>(
          [catalogue, package](QTcpSocket* socket, const testing::ReceivedRequest& request) {
            testing::TestHttpServer::Respond(
                socket, 200, request.path.endsWith("/plugins") ? catalogue : package);
          },
          tls);
    });
  }
  ~MarketplaceServer() {
    InThread([&] { server_.reset(); });
    thread_.quit();
    thread_.wait();
  }

  QString origin() const { return server_->origin(); }

 private:
  void InThread(const std::function<void()>& work) {
    QMetaObject::invokeMethod(&in_thread_, work, Qt::BlockingQueuedConnection);
  }

  QThread thread_;
  QObject in_thread_;
  std::unique_ptr<testing::TestHttpServer> server_;
};

inline const QColor kBackground(0x0A, 0x0A, 0x0A);
inline const QColor kSurface(0x1E, 0x1E, 0x1E);
inline const QColor kAccent(0x3C, 0x82, 0xF6);
inline const QColor kText(0xE5, 0xE7, 0xEB);
inline const QColor kMuted(0x4B, 0x55, 0x63);
inline const QColor kError(0xEB, 0x6C, 0x6B);
inline const QColor kDisconnectedTile(0x14, 0x14, 0x14);
inline const QColor kWaitingTile(0x25, 0x32, 0x4A);
inline const QColor kConnectedTile(0x16, 0x35, 0x28);
inline const QColor kGreen(0x34, 0xC7, 0x59);
// Across the pairing dialog's number buttons, below the tab indicator (also the accent)
// that lies under the dialog.
inline const QRect kNumberRow(150, 335, 324, 20);
// The status card's icon tile: 24 + 16 from the window's edge, below the top bar.
inline const QRect kStatusTile(40, 56 + 24 + 16, 48, 48);
// The main window's "Start Service" / "Stop Service": the full-width button under the
// status line.
inline const QPoint kServiceButton(360, 56 + 24 + 16 + 48 + 16 + 24);
// The top bar's last button opens the plugins window.
inline const QPoint kPluginsButton(720 - 8 - 24, 28);
inline const QString kPluginsTitle = QString::fromUtf8("Kavora PC \xE2\x80\x94 Plugins");

// kavora-pc in a home of its own on the X server.
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PADWIRE_REQUIRE_SERVICE("X");
    for (const char* tool : {"xdotool", "import"}) {
      if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
        if (padwire::testing::RunningUnderCI()) FAIL() << tool << " is not installed";
        GTEST_SKIP() << "*** SKIPPED: " << tool << " is not installed ***";
      }
    }
    ASSERT_TRUE(home_.isValid());
    env_ = QProcessEnvironment::systemEnvironment();
    const QString home = home_.path();
    const QString runtime = home + QStringLiteral("/runtime");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env_.insert(QStringLiteral("HOME"), home);
    env_.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env_.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env_.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
    env_.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env_.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
  }

  void TearDown() override {
    if (app_.state() != QProcess::NotRunning) {
      app_.kill();
      app_.waitForFinished(10000);
    }
  }

  // Screenshots until `ready` holds for one (the window redraws on its own time).
  QImage ScreenshotWhen(const QString& id, const QString& name,
                        const std::function<bool(const QImage&)>& ready) {
    QImage image;
    (void)QTest::qWaitFor(
        [&] {
          image = Screenshot(id, name);
          if (ready(image)) return true;
          // Time for this process's own servers to answer the app.
          QTest::qWait(200);
          return false;
        },
        30000);
    return image;
  }

  // `log`, when given, collects the app's output instead of forwarding it. The app starts
  // through `launcher_` when that is set (the program and its first arguments).
  void Launch(QProcess& p, QString* log = nullptr) {
    p.setProcessEnvironment(env_);
    p.setProcessChannelMode(log != nullptr ? QProcess::MergedChannels
                                           : QProcess::ForwardedChannels);
    if (log != nullptr) {
      QObject::connect(&p, &QProcess::readyReadStandardOutput,
                       [&p, log] { *log += QString::fromUtf8(p.readAllStandardOutput()); });
    }
    if (launcher_.isEmpty()) {
      p.start(QStringLiteral(KAVORA_PC_BINARY), {});
    } else {
      p.start(launcher_.first(), launcher_.mid(1) << QStringLiteral(KAVORA_PC_BINARY));
    }
    ASSERT_TRUE(p.waitForStarted(30000));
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

  void Click(const QString& window, int x, int y) {
    // A secondary window may lie over the main window's top bar.
    RunTool(QStringLiteral("xdotool"), {QStringLiteral("windowraise"), window});
    RunTool(QStringLiteral("xdotool"),
            {QStringLiteral("mousemove"), QStringLiteral("--window"), window, QString::number(x),
             QString::number(y), QStringLiteral("click"), QStringLiteral("1")});
  }
  void Click(const QString& window, QPoint at) { Click(window, at.x(), at.y()); }

  // The pointer to a window's bottom-right corner, out of the way of hover highlights.
  void ParkPointer(const QString& window, QSize size) {
    RunTool(QStringLiteral("xdotool"),
            {QStringLiteral("mousemove"), QStringLiteral("--window"), window,
             QString::number(size.width() - 1), QString::number(size.height() - 1)});
  }

  QTemporaryDir home_;
  QProcessEnvironment env_;
  QProcess app_;
  QStringList launcher_;
};

// One phonesim run; its output is collected as it comes.
class Phone {
 public:
  // A command with its operands, then the phone's options.
  explicit Phone(const QStringList& args) {
    QObject::connect(&process_, &QProcess::readyReadStandardOutput,
                     [this] { output_ += QString::fromUtf8(process_.readAllStandardOutput()); });
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(QStringLiteral(KAVORA_PHONESIM), args);
  }
  // Pairing by number match, holding the session for `hold_s` seconds once paired.
  Phone(const QString& device_id, const QString& name, int port, const QString& state, int hold_s)
      : Phone(QStringList{"pair", "--port", QString::number(port), "--state", state, "--device-id",
                          device_id, "--name", name, "--wait", "45", "--hold",
                          QString::number(hold_s)}) {}
  ~Phone() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }
  QString PickedNumber() const {
    static const QRegularExpression pick(QStringLiteral("pick (\\d\\d) on the desktop"));
    const QRegularExpressionMatch m = pick.match(output_);
    return m.hasMatch() ? m.captured(1) : QString();
  }
  bool Finish() {
    return QTest::qWaitFor([this] { return process_.state() == QProcess::NotRunning; }, 90000);
  }
  int ExitCode() const { return process_.exitCode(); }
  const QString& output() const { return output_; }

 private:
  QProcess process_;
  QString output_;
};

// The main window's home screen with the real library and phonesim as the phone.
class HomeTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    PADWIRE_REQUIRE_SERVICE("AVAHI");  // the service's advertisement
    port_ = padwire::testing::FreeLoopbackUdpPort();
    ASSERT_NE(port_, 0);
    const QString config = home_.path() + QStringLiteral("/config/com.kavora.pcApp");
    const QString firmware = home_.path() + QStringLiteral("/data/com.kavora.pcApp/firmware");
    ASSERT_TRUE(QDir().mkpath(config));
    ASSERT_TRUE(QDir().mkpath(firmware));
    ASSERT_TRUE(QFile::copy(QStringLiteral(KAVORA_PADWIRE_LIB),
                            firmware + QStringLiteral("/libpadwire.so")));
    HostSettings settings;
    settings.port = port_;
    settings.saveLogsToFile = false;
    settings.startOnLaunch = false;
    settings.launchAtLogin = false;
    ASSERT_FALSE(SettingsRepository(PreferenceStore(config + QStringLiteral("/preferences.conf")))
                     .save(settings));
    env_.insert(QStringLiteral("KAVORA_UI_TEST_TRACE"), QStringLiteral("1"));
  }

  // The options of the next pairing dialog the app traces, after `seen` earlier ones.
  QStringList AwaitDialog(int seen) {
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
        60000);
    return options;
  }
  int DialogsSeen() const { return log_.count(QStringLiteral("[pairing] dialog options:")); }

  // Waits for a screenshot with this colour in the region and saves it.
  QImage AwaitShot(const QString& window, const QString& name, QColor colour, QRect region) {
    QImage shot;
    (void)QTest::qWaitFor(
        [&] {
          shot = Screenshot(window, name);
          return Contains(shot, colour, region);
        },
        60000);
    return shot;
  }

  // Clicks the pairing dialog's number `index` (0 to 3), or "Reject" for -1, found on a
  // screenshot: the numbers by their accent fill, "Reject" by its error-coloured label.
  void ClickInDialog(const QString& window, int index) {
    // Once faded in: the accent is exact only at full opacity, and the label's colour then
    // stands out on the fill.
    QImage shot;
    (void)QTest::qWaitFor(
        [&] {
          shot = Screenshot(window, QStringLiteral("pairing-click"));
          return Contains(shot, kAccent, kNumberRow) &&
                 Contains(shot, kError, QRect(480, 380, 114, 140));
        },
        60000);
    const int column = index < 0 ? -1 : 150 + 36 + index * (72 + 12);
    for (int y = 120; y < shot.height(); ++y) {
      if (column >= 0 && Near(shot.pixelColor(column, y), kAccent)) {
        return Click(window, column, y + 28);  // the middle of the 56-point button
      }
      if (column < 0) {
        for (int x = 480; x < 594; ++x) {
          if (Near(shot.pixelColor(x, y), kError, 12)) return Click(window, x, y);
        }
      }
    }
    ADD_FAILURE() << "no pairing dialog control " << index << " on screen";
  }

  // Starts the service from the main window and waits for the waiting status.
  void StartService(const QString& main) {
    Click(main, kServiceButton);
    const QImage waiting = AwaitShot(main, QStringLiteral("home-waiting"), kWaitingTile,
                                     kStatusTile.adjusted(2, 2, -2, -2));
    ASSERT_TRUE(
        Near(waiting.pixelColor(kStatusTile.left() + 6, kStatusTile.top() + 24), kWaitingTile))
        << log_.toStdString();
  }

  QString StatePath(const char* name) const { return home_.filePath(QLatin1String(name)); }

  int port_ = 0;
  QString log_;
};

}  // namespace kavora::desktop_test
