// The gtest fixtures of the desktop service tests (kavora_desktop_service_test in CMake):
// kavora-pc started on a real X server in a home of its own, driven through
// app/testing/desktop_driver.h. The screenshots stay in the build folder's "screenshots".
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTest>
#include <functional>
#include <memory>

#include "app/testing/desktop_driver.h"
#include "firmware/base/test_services.h"

namespace kavora::desktop_test {

using namespace kavora::testing;  // NOLINT: the driver's vocabulary is the tests'

inline QString ShotPath(const QString& name) {
  return QStringLiteral(KAVORA_SCREENSHOT_DIR "/") + name + QStringLiteral(".png");
}

// Grabs the window into the screenshots folder once it has settled.
inline QImage Screenshot(const QString& id, const QString& name) {
  return GrabWindow(id, ShotPath(name));
}

// kavora-pc in a home of its own on the X server: its own port and preferences (the
// service is not started at launch, so no test touches the default port); the bridge
// library is found beside the executable.
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PADWIRE_REQUIRE_SERVICE("X");
    for (const char* tool : {"xdotool", "import"}) PADWIRE_REQUIRE_TOOL(tool);
    port_ = padwire::testing::FreeLoopbackUdpPort();
    ASSERT_NE(port_, 0);
    home_ = std::make_unique<IsolatedHome>(port_);
    ASSERT_TRUE(home_->ok());
    env_ = home_->environment();
  }

  // Screenshots until `ready` holds for one.
  QImage ScreenshotWhen(const QString& id, const QString& name,
                        const std::function<bool(const QImage&)>& ready) {
    return GrabWhen(id, ShotPath(name), ready);
  }

  // `with_log` collects the app's output (with the pairing dialog's trace) instead of
  // forwarding it. The app starts through `launcher_` when that is set (the program and
  // its first arguments).
  void Launch(AppProcess& p, bool with_log = false, const QStringList& args = {}) {
    if (launcher_.isEmpty()) {
      ASSERT_TRUE(p.Start(QStringLiteral(KAVORA_PC_BINARY), env_, with_log, args));
    } else {
      ASSERT_TRUE(p.Start(launcher_.first(), env_, with_log,
                          launcher_.mid(1) + QStringList{QStringLiteral(KAVORA_PC_BINARY)} + args));
    }
  }

  // The stored preferences as text, for what a control saved.
  QString Preferences() const { return home_->Preferences(); }

  QString StatePath(const char* name) const { return home_->filePath(QLatin1String(name)); }

  int port_ = 0;
  std::unique_ptr<IsolatedHome> home_;
  QProcessEnvironment env_;
  AppProcess app_;
  QStringList launcher_;
};

// The main window's home screen with the real library and phonesim as the phone.
class HomeTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    PADWIRE_REQUIRE_SERVICE("AVAHI");  // the service's advertisement
  }

  // Waits for a screenshot with this colour in the region and saves it.
  QImage AwaitShot(const QString& window, const QString& name, QColor colour, QRect region) {
    return AwaitColour(window, ShotPath(name), colour, region);
  }

  void ClickInDialog(const QString& window, int index) {
    EXPECT_TRUE(ClickInPairingDialog(window, index, ShotPath(QStringLiteral("pairing-click"))))
        << "no pairing dialog control " << index << " on screen";
  }

  // Starts the service from the main window and waits for the waiting status.
  void StartService(const QString& main) {
    Click(main, kServiceButton);
    const QImage waiting = AwaitShot(main, QStringLiteral("home-waiting"), kWaitingTile,
                                     kStatusTile.adjusted(2, 2, -2, -2));
    ASSERT_TRUE(
        Near(waiting.pixelColor(kStatusTile.left() + 6, kStatusTile.top() + 24), kWaitingTile))
        << app_.log().toStdString();
  }
};

}  // namespace kavora::desktop_test
