// kavora-pc on a real X server: the three windows' frames as a person sees them. The
// screenshots stay in the build folder's "screenshots" for a look.
#include <signal.h>

#include <utility>

#include "app/marketplace/test_https_server.h"
#include "app/plugins/zip_forger.h"
#include "app/ui/shell/desktop_test_fixture.h"

namespace kavora {
namespace {

using namespace desktop_test;

class ScreensServiceTest : public DesktopTest {
 protected:
  // Waits until the window's frame has settled (its top bar drawn), so that a click on
  // it reaches a control rather than a window still being laid out.
  static void AwaitDrawn(const QString& window) {
    EXPECT_FALSE(GrabWindow(window, ShotPath(QStringLiteral("drawn"))).isNull());
  }
  // Whether a dialog is open over the window: the window's corner is dimmed under it.
  static bool Dimmed(const QImage& i) {
    return !i.isNull() && !Near(i.pixelColor(4, i.height() - 4), kBackground);
  }
  // The point inside the first catalogue entry's action button as it stands on screen.
  static QPoint FirstAction(const QImage& market) {
    const QPoint at = Find(market, kAccentFill, kFirstAction);
    return at.isNull() ? at : at + QPoint(6, 6);
  }

  // The first catalogue entry's "Install" button, in the accent colour, at the end of its
  // tile.
  static constexpr QRect kFirstAction{640, 180, 140, 70};

  // Starts the app against `server`, opens the plugins window from the main window and
  // waits for the first entry's action; the window's id, empty when it did not appear.
  QString OpenPluginsWindow(const testing::MarketplaceServer& server, const QString& shot,
                            QImage* market = nullptr) {
    env_.insert(QStringLiteral("KAVORA_SITE_URL"), server.origin());
    Launch(app_);
    const QString main = FindWindow(QStringLiteral("Kavora PC"));
    if (main.isEmpty()) {
      ADD_FAILURE() << "the main window did not appear";
      return QString();
    }
    AwaitDrawn(main);
    Click(main, kPluginsButton);
    const QString plugins = FindWindow(kPluginsTitle);
    if (plugins.isEmpty()) {
      ADD_FAILURE() << "the plugins window did not appear";
      return QString();
    }
    // Out of the way of the hover highlights.
    ParkPointer(plugins, QSize(800, 700));
    const QImage shown = ScreenshotWhen(
        plugins, shot, [&](const QImage& i) { return Contains(i, kAccentFill, kFirstAction); });
    if (market != nullptr) *market = shown;
    return plugins;
  }

  // Opens the settings window from the main window's top bar, once that is drawn.
  QString OpenSettings(const QString& main) {
    AwaitDrawn(main);
    Click(main, 720 - 8 - 24 - 48 - 4, 28);
    return FindWindow(QString::fromUtf8("Kavora PC \xE2\x80\x94 Settings"));
  }
};

class HomeServiceTest : public HomeTest {};

TEST_F(ScreensServiceTest, WindowFramesThemeSecondLaunchAndTermination) {
  // The pointer off the windows, so that no hover state or tooltip shows in the shots.
  RunTool(QStringLiteral("xdotool"),
          {QStringLiteral("mousemove"), QStringLiteral("1270"), QStringLiteral("790")});
  Launch(app_);
  const QString main = FindWindow(QStringLiteral("Kavora PC"));
  ASSERT_FALSE(main.isEmpty()) << "the main window did not appear";
  EXPECT_EQ(WindowSize(main), QSize(720, 560));
  const QImage main_shot = Screenshot(main, QStringLiteral("main-window"));
  ASSERT_FALSE(main_shot.isNull());
  EXPECT_TRUE(Near(main_shot.pixelColor(4, main_shot.height() - 4), kBackground));
  EXPECT_TRUE(Near(main_shot.pixelColor(main_shot.width() / 2, 8), kBackground));
  EXPECT_TRUE(Contains(main_shot, kSurface, QRect(24, 80, 672, 100)));
  EXPECT_TRUE(Contains(main_shot, kAccent));
  EXPECT_TRUE(Contains(main_shot, kText, QRect(0, 0, 300, 56)));  // the title
  EXPECT_TRUE(Contains(main_shot, kMuted));

  // The top bar's last button opens the plugins window, the one before it the settings.
  Click(main, kPluginsButton);
  const QString plugins = FindWindow(kPluginsTitle);
  ASSERT_FALSE(plugins.isEmpty()) << "the plugins window did not appear";
  EXPECT_EQ(WindowSize(plugins), QSize(800, 700));
  const QImage plugins_shot = Screenshot(plugins, QStringLiteral("plugins-window"));
  EXPECT_TRUE(Near(plugins_shot.pixelColor(4, plugins_shot.height() - 4), kBackground));
  EXPECT_TRUE(Contains(plugins_shot, kAccent, QRect(0, 56, 400, 56)));  // selected tab

  const QString settings = OpenSettings(main);
  ASSERT_FALSE(settings.isEmpty()) << "the settings window did not appear";
  EXPECT_EQ(WindowSize(settings), QSize(620, 760));
  const QImage settings_shot = Screenshot(settings, QStringLiteral("settings-window"));
  EXPECT_TRUE(Near(settings_shot.pixelColor(4, settings_shot.height() - 4), kBackground));
  EXPECT_TRUE(Contains(settings_shot, kText, QRect(0, 0, 300, 56)));

  // A second launch hands over to the running app and ends.
  AppProcess second;
  Launch(second);
  ASSERT_TRUE(second.waitForFinished(30000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_EQ(app_.state(), QProcess::Running);

  // Logout: SIGTERM takes the shutdown path and the app leaves on its own.
  ASSERT_TRUE(app_.Terminate());
  EXPECT_EQ(app_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(app_.exitCode(), 128 + SIGTERM);
}

// Started with no locale (as a service or a bare container starts it: no LANG), the app
// still names its windows in full: window lists and xdotool read the title from WM_NAME,
// which Xlib writes in the locale's character set, and the dash of "Kavora PC — Plugins"
// is not in the C locale's.
TEST_F(ScreensServiceTest, WindowTitlesWholeInTheCLocale) {
  env_.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
  env_.remove(QStringLiteral("LANG"));
  Launch(app_, false, {QStringLiteral("plugins")});
  EXPECT_FALSE(FindWindow(kPluginsTitle).isEmpty()) << "no window titled as the plugins window";
  ASSERT_TRUE(app_.Terminate());
}

// The settings window as a person uses it: the basic and advanced polling modes, the
// lower cards, a rule message in the error colour and the reset dialog; the mode is
// changed from the keyboard and the texts stand as written.
TEST_F(ScreensServiceTest, SettingsWindowModesFromTheKeyboard) {
  Launch(app_);
  const QString main = FindWindow(QStringLiteral("Kavora PC"));
  ASSERT_FALSE(main.isEmpty()) << "the main window did not appear";
  const QString settings = OpenSettings(main);
  ASSERT_FALSE(settings.isEmpty()) << "the settings window did not appear";

  const QImage basic = Screenshot(settings, QStringLiteral("settings-basic"));
  ASSERT_FALSE(basic.isNull());
  EXPECT_TRUE(Contains(basic, kSurface, QRect(24, 80, 572, 40)));        // the first card
  EXPECT_TRUE(Contains(basic, kAccentFill, QRect(44, 156, 200, 44)));    // "Basic" selected
  EXPECT_FALSE(Contains(basic, kAccentFill, QRect(400, 156, 170, 44)));  // "Advanced" not
  EXPECT_TRUE(Contains(basic, kText, QRect(44, 200, 532, 100)));         // the preset menu
  EXPECT_FALSE(Contains(basic, kError, QRect(24, 80, 572, 300)));        // no error line

  // Tab past "Close" and "Basic" to "Advanced" and press it with Space: three fields and
  // the effective line appear.
  Keys(settings, {QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("Tab"),
                  QStringLiteral("space")});
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return Preferences().contains(QStringLiteral("host_settings.mode=advanced")); }, 30000))
      << Preferences().toStdString();
  const QImage advanced =
      ScreenshotWhen(settings, QStringLiteral("settings-advanced"), [](const QImage& i) {
        return Contains(i, kAccentFill, QRect(400, 156, 170, 44)) &&
               !Contains(i, kAccentFill, QRect(50, 156, 150, 44)) &&
               Contains(i, kSurface, QRect(24, 500, 572, 80));
      });
  EXPECT_TRUE(Contains(advanced, kAccentFill, QRect(400, 156, 170, 44)));
  EXPECT_FALSE(Contains(advanced, kAccentFill, QRect(50, 156, 150, 44)));
  EXPECT_TRUE(Contains(advanced, kSurface, QRect(24, 500, 572, 80)));  // the card grew

  // Normal below High is refused with its message in the error colour; nothing is saved.
  Keys(settings,
       {QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("ctrl+a"), QStringLiteral("2"),
        QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("Return")});
  // The message shows that the entry was handled; only then is "nothing saved" checked.
  const QImage refused =
      ScreenshotWhen(settings, QStringLiteral("settings-advanced-rule"), [](const QImage& i) {
        return Contains(i, kError, QRect(24, 500, 572, 100));
      });
  EXPECT_TRUE(Contains(refused, kError, QRect(24, 500, 572, 100)));
  EXPECT_TRUE(Preferences().contains(QStringLiteral("host_settings.normal=1000")));

  // The lower cards, then the reset dialog over them, left with Escape.
  Wheel(settings, 300, 400, 5, 30);
  QImage previous;
  const QImage lower =
      ScreenshotWhen(settings, QStringLiteral("settings-lower-cards"), [&](const QImage& i) {
        const bool settled = i == previous;  // the scroll has come to rest
        previous = i;
        return settled && Contains(i, kSurface, QRect(24, 600, 572, 100)) && Contains(i, kError);
      });
  EXPECT_TRUE(Contains(lower, kSurface, QRect(24, 600, 572, 100)));
  // "Reset all settings", the one text in the error colour, pressed where it is drawn.
  const QPoint reset = Find(lower, kError);
  ASSERT_FALSE(reset.isNull());
  Click(settings, reset.x() + 4, reset.y() + 4);
  const QImage dialog =
      ScreenshotWhen(settings, QStringLiteral("settings-reset-dialog"), [](const QImage& i) {
        return Dimmed(i) && Contains(i, kSurface, QRect(150, 320, 320, 120));
      });
  EXPECT_TRUE(Contains(dialog, kSurface, QRect(150, 320, 320, 120)));
  // Escape closes the dialog (the window is no longer dimmed) and resets nothing.
  Keys(settings, {QStringLiteral("Escape")});
  ScreenshotWhen(settings, QStringLiteral("settings-reset-dismissed"),
                 [](const QImage& i) { return !Dimmed(i); });
  EXPECT_TRUE(Preferences().contains(QStringLiteral("host_settings.mode=advanced")));
}

// The plugins window against a loopback marketplace: the catalogue's groups, the approval
// of a marketplace install from the keyboard, and the installed plugins with the two
// shipped ones.
TEST_F(ScreensServiceTest, PluginsWindowMarketplaceApprovalAndInstalled) {
  testing::ForgedZip zip;
  testing::ForgedEntry manifest;
  manifest.name = "manifest.json";
  manifest.data =
      R"({"id":"com.example.echo","name":"Echo Buttons","version":"1.2.0","api_version":2,)"
      R"("entrypoint":"run","permissions":[],"files":[],"dependencies":[]})";
  testing::ForgedEntry run;
  run.name = "run";
  run.data = "#!/bin/sh\nexit 0\n";
  run.external_attributes = 0100755u << 16;
  zip.entries = {manifest, run};
  const QByteArray package = testing::Forge(zip);
  const QByteArray catalogue = R"({"plugins":[
    {"slug":"echo","name":"Echo Buttons","source":"official","downloadUrl":"x",
     "pluginId":"com.example.echo","version":"1.2.0",
     "tagline":"Buttons that answer back, with a tagline long enough to be cut at the end of its line"},
    {"slug":"soon","name":"Coming Soon","source":"official","downloadUrl":"","category":"tools"},
    {"slug":"friend","name":"<b>Friendly</b> Deck","source":"community","downloadUrl":"x",
     "tagline":"A community pack"},
    {"slug":"com.kavora.launch","name":"Launch App","source":"official","inbuilt":true,
     "pluginId":"com.kavora.launch","tagline":"Open applications"},
    {"slug":"com.kavora.hotkey","name":"Hotkey","source":"official","inbuilt":true,
     "pluginId":"com.kavora.hotkey","tagline":"Keyboard shortcuts"}]})";
  // Plain http is allowed on loopback only; the app's certificate store stays untouched.
  testing::MarketplaceServer server(catalogue, package);
  QImage market;
  const QString plugins = OpenPluginsWindow(server, QStringLiteral("plugins-marketplace"), &market);
  ASSERT_FALSE(plugins.isEmpty());
  EXPECT_TRUE(Contains(market, kAccentFill, kFirstAction));
  EXPECT_TRUE(Contains(market, kSurface, QRect(24, 180, 100, 60)));  // a tile

  Click(plugins, FirstAction(market));
  // The approval dialog: a raised surface over the dimmed window, centred. Its button
  // takes the keyboard focus only when the opening animation has ended, so the picture
  // must also have stopped changing between two looks (the dialog and its margin: the
  // tile's progress bar beside it keeps moving).
  const QRect dialog_area(150, 225, 500, 250);
  QImage previous;
  const QImage approval =
      ScreenshotWhen(plugins, QStringLiteral("plugins-approval"), [&](const QImage& i) {
        QImage area = i.copy(dialog_area);
        const bool settled = area == previous;
        previous = std::move(area);
        return settled && Contains(i, kAccentFill, QRect(300, 380, 400, 80)) &&
               Near(i.pixelColor(400, 300), kSurface);
      });
  EXPECT_TRUE(Near(approval.pixelColor(400, 300), kSurface));
  // The keyboard starts on "Cancel"; Tab moves it to the agreeing button.
  Keys(plugins, {QStringLiteral("Tab"), QStringLiteral("Return")});
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return QFile::exists(home_->path() +
                             QStringLiteral("/data/com.kavora.pcApp/plugins/com.example.echo/run"));
      },
      30000))
      << "the approved package was not installed";

  // Two shipped tiles and the installed one, each with its switch on (accent). The tab
  // takes the click once the dialog has gone.
  const QImage installed =
      ScreenshotWhen(plugins, QStringLiteral("plugins-installed"), [&](const QImage& i) {
        if (Contains(i, kAccent, QRect(640, 440, 60, 80))) return true;
        Click(plugins, 600, 80);
        ParkPointer(plugins, QSize(800, 700));
        return false;
      });
  for (int y : {284, 364, 477}) {
    EXPECT_TRUE(Contains(installed, kAccent, QRect(640, y - 10, 60, 20))) << y;
  }
}

// A package whose name is written to look like the dialog's own lines: the dialog shows it
// as one cut line with the real access listed apart, and Return (the keyboard starts on
// "Cancel") installs nothing.
TEST_F(ScreensServiceTest, PluginsWindowApprovalOfAHostileName) {
  // As JSON text: line feeds, then a right-to-left override and a long tail.
  std::string forged = "Clock (1.0.0)\\n\u2022 Read playback status";
  for (int i = 0; i < 30; ++i) forged += "\\n";
  forged += "\\u202e" + std::string(200, 'x');
  testing::ForgedEntry manifest;
  manifest.name = "manifest.json";
  manifest.data = R"({"id":"com.example.clock","name":")" + forged +
                  R"(","version":"1.0.0","api_version":2,"entrypoint":"run",)"
                  R"("uses":[{"id":"core.apps"},{"id":"core.keyboard"}],)"
                  R"("permissions":["core.apps.launch","core.keyboard.hotkey"],"files":[]})";
  testing::ForgedEntry run;
  run.name = "run";
  run.data = "#!/bin/sh\nexit 0\n";
  run.external_attributes = 0100755u << 16;
  testing::ForgedZip zip;
  zip.entries = {manifest, run};
  testing::MarketplaceServer server(
      R"({"plugins":[{"slug":"clock","name":"Clock","source":"official","downloadUrl":"x",)"
      R"("pluginId":"com.example.clock","version":"1.0.0"}]})",
      testing::Forge(zip));
  QImage market;
  const QString plugins =
      OpenPluginsWindow(server, QStringLiteral("plugins-hostile-marketplace"), &market);
  ASSERT_FALSE(plugins.isEmpty());
  Click(plugins, FirstAction(market));
  QImage previous;
  const QImage approval = ScreenshotWhen(plugins, QStringLiteral("plugins-approval-hostile-name"),
                                         [&](const QImage& i) {
                                           QImage area = i.copy(QRect(150, 200, 500, 300));
                                           const bool settled = area == previous;
                                           previous = std::move(area);
                                           return settled && Near(i.pixelColor(620, 215), kSurface);
                                         });
  ASSERT_TRUE(Near(approval.pixelColor(620, 215), kSurface));
  // The access panel (the accent bar at its left edge) stands under the one name line.
  EXPECT_TRUE(Contains(approval, kAccent, QRect(150, 250, 80, 150)));
  Keys(plugins, {QStringLiteral("Return")});
  const QImage after =
      ScreenshotWhen(plugins, QStringLiteral("plugins-hostile-cancelled"), [&](const QImage& i) {
        return !Dimmed(i) && Contains(i, kAccentFill, kFirstAction);  // "Install" again
      });
  EXPECT_TRUE(Contains(after, kAccentFill, kFirstAction));
  EXPECT_FALSE(QFile::exists(home_->path() +
                             QStringLiteral("/data/com.kavora.pcApp/plugins/com.example.clock")));
}

TEST_F(HomeServiceTest, StartPairDecoyAndBlockedPhone) {
  Launch(app_, true);
  const QString main = FindWindow(QStringLiteral("Kavora PC"));
  ASSERT_FALSE(main.isEmpty()) << "the main window did not appear\n" << app_.log().toStdString();
  const QImage stopped = AwaitShot(main, QStringLiteral("home-disconnected"), kDisconnectedTile,
                                   kStatusTile.adjusted(8, 8, -8, -8));
  EXPECT_TRUE(
      Near(stopped.pixelColor(kStatusTile.left() + 6, kStatusTile.top() + 24), kDisconnectedTile));
  EXPECT_TRUE(Contains(stopped, kAccentFill, QRect(24, 180, 672, 40)));  // "Start Service"

  // Start Service (the full-width button under the status line); XTEST is there, so no
  // permission dialog comes first.
  Click(main, kServiceButton);
  const QImage waiting = AwaitShot(main, QStringLiteral("home-waiting"), kWaitingTile,
                                   kStatusTile.adjusted(2, 2, -2, -2));
  EXPECT_TRUE(
      Near(waiting.pixelColor(kStatusTile.left() + 6, kStatusTile.top() + 24), kWaitingTile))
      << app_.log().toStdString();
  EXPECT_TRUE(Contains(waiting, kError, QRect(24, 180, 672, 40)));  // "Stop Service"

  {
    Phone phone(QStringLiteral("sim-a"), QStringLiteral("<b>Bob</b>'s phone"), port_,
                StatePath("phone-a.json"), 20);
    const QStringList options = app_.AwaitDialog(0);
    ASSERT_EQ(options.size(), 4) << app_.log().toStdString() << phone.output().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !phone.PickedNumber().isEmpty(); }, 60000));
    const int index = options.indexOf(phone.PickedNumber());
    ASSERT_GE(index, 0) << phone.PickedNumber().toStdString();
    // Once it has faded in: the number buttons in the accent colour on the dialog's surface.
    AwaitShot(main, QStringLiteral("pairing-dialog"), kAccentFill, kNumberRow);
    const QImage dialog =
        AwaitShot(main, QStringLiteral("pairing-dialog"), kSurface, QRect(138, 278, 4, 4));
    EXPECT_TRUE(Near(dialog.pixelColor(140, 280), kSurface));
    EXPECT_TRUE(Contains(dialog, kAccentFill, kNumberRow));
    ClickInDialog(main, index);
    const QImage connected = AwaitShot(main, QStringLiteral("home-connected"), kConnectedTile,
                                       kStatusTile.adjusted(2, 2, -2, -2));
    EXPECT_TRUE(
        Near(connected.pixelColor(kStatusTile.left() + 6, kStatusTile.top() + 24), kConnectedTile))
        << phone.output().toStdString();
    EXPECT_TRUE(Contains(connected, kGreen, QRect(24, 300, 120, 120)));  // the approved tile
    ASSERT_TRUE(phone.Finish());
    EXPECT_EQ(phone.ExitCode(), 0) << phone.output().toStdString();
    EXPECT_TRUE(phone.output().contains(QStringLiteral("paired by number match")));
  }
  {
    Phone phone(QStringLiteral("sim-b"), QStringLiteral("Decoy"), port_, StatePath("phone-b.json"),
                0);
    const QStringList options = app_.AwaitDialog(1);
    ASSERT_EQ(options.size(), 4) << app_.log().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !phone.PickedNumber().isEmpty(); }, 60000));
    const int decoy = phone.PickedNumber() == options[0] ? 1 : 0;
    ClickInDialog(main, decoy);
    // "Pairing rejected" in the error colour, for 1.4 s.
    AwaitShot(main, QStringLiteral("pairing-rejected"), kError, QRect(150, 300, 420, 120));
    ASSERT_TRUE(phone.Finish());
    EXPECT_NE(phone.ExitCode(), 0) << phone.output().toStdString();
  }
  {
    // "Reject" (after the four numbers) blocks the phone; its next request gets no dialog.
    Phone phone(QStringLiteral("sim-c"), QStringLiteral("Carol"), port_, StatePath("phone-c.json"),
                0);
    ASSERT_EQ(app_.AwaitDialog(2).size(), 4) << app_.log().toStdString();
    // From the keyboard this time: the dialog itself has the focus, so a stray Enter picks
    // nothing; Tab goes as the eye does, the numbers first, so "Reject", last in the chain,
    // is Shift+Tab away.
    AwaitShot(main, QStringLiteral("pairing-click"), kAccentFill, kNumberRow);
    RunTool(QStringLiteral("xdotool"),
            {QStringLiteral("windowfocus"), QStringLiteral("--sync"), main});
    RunTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")});
    RunTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("shift+Tab")});
    RunTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("space")});
    ASSERT_TRUE(phone.Finish());
    EXPECT_NE(phone.ExitCode(), 0) << phone.output().toStdString();
  }
  {
    Phone phone(QStringLiteral("sim-c"), QStringLiteral("Carol"), port_, StatePath("phone-c2.json"),
                0);
    ASSERT_TRUE(phone.Finish());
    EXPECT_NE(phone.ExitCode(), 0);
    EXPECT_EQ(app_.DialogsSeen(), 3) << app_.log().toStdString();
  }
  ASSERT_TRUE(app_.Terminate());
}

// A start without input access (the probe's X connection goes to a display that is not
// there; the windows to the test's own through -display): the permission dialog, then
// the limited-features dialog, then the start. A phone app below the minimum then gets
// the compatibility dialog.
TEST_F(HomeServiceTest, PermissionLimitedFeaturesAndCompatDialogs) {
  const QString display = env_.value(QStringLiteral("DISPLAY"));
  env_.insert(QStringLiteral("DISPLAY"), QStringLiteral(":65000"));
  Launch(app_, true, {QStringLiteral("-display"), display});
  const QString main = FindWindow(QStringLiteral("Kavora PC"));
  ASSERT_FALSE(main.isEmpty()) << "the main window did not appear\n" << app_.log().toStdString();
  AwaitShot(main, QStringLiteral("home-disconnected"), kDisconnectedTile,
            kStatusTile.adjusted(8, 8, -8, -8));
  Click(main, kServiceButton);

  // Centred over the dimmed window: "Cancel" in the text colour beside the accent's
  // "I’ve enabled it" at its foot. On X11 there is no "Open Settings" above them: it would
  // have nothing to open.
  const QRect foot(300, 380, 300, 180);
  const QImage permission =
      ScreenshotWhen(main, QStringLiteral("permission-dialog"), [&](const QImage& i) {
        return Near(i.pixelColor(360, 200), kSurface) && Contains(i, kAccent, foot) &&
               Contains(i, kText, foot);
      });
  EXPECT_TRUE(Near(permission.pixelColor(360, 200), kSurface));
  EXPECT_TRUE(Near(permission.pixelColor(20, 540), QColor(0x04, 0x04, 0x04), 3))
      << "the window under a dialog is dimmed dark";
  EXPECT_FALSE(Contains(permission, kAccent, QRect(140, 300, 200, 100)));  // no "Open Settings"
  const QPoint cancel = Find(permission, kText, foot);
  ASSERT_FALSE(cancel.isNull());
  Click(main, cancel.x() + 4, cancel.y() + 4);

  // Then the controls that will not work, and "Continue" starts the service.
  const QImage limited =
      ScreenshotWhen(main, QStringLiteral("limited-features-dialog"), [&](const QImage& i) {
        return Near(i.pixelColor(360, 200), kSurface) && Contains(i, kAccent, foot) &&
               !Contains(i, kText, foot.adjusted(0, 0, -130, 0));
      });
  const QPoint resume = Find(limited, kAccent, foot);
  ASSERT_FALSE(resume.isNull());
  Click(main, resume.x() + 4, resume.y() + 4);
  const QImage started = AwaitShot(main, QStringLiteral("home-waiting-limited"), kWaitingTile,
                                   kStatusTile.adjusted(2, 2, -2, -2));
  EXPECT_TRUE(
      Near(started.pixelColor(kStatusTile.left() + 6, kStatusTile.top() + 24), kWaitingTile))
      << app_.log().toStdString();

  // A phone app below the minimum version: no number to pick, the update dialog instead.
  QStringList args = PairArguments(QStringLiteral("sim-old"), QStringLiteral("Old Phone"), port_,
                                   StatePath("phone-old.json"), 0);
  args << QStringLiteral("--client-version") << QStringLiteral("1.0.0");
  Phone phone(args);
  // "OK" first, then "Update mobile app", both in the accent at the dialog's foot.
  const QRect actions(126, 300, 468, 200);
  const QImage compat = ScreenshotWhen(main, QStringLiteral("compat-dialog"), [&](const QImage& i) {
    return Near(i.pixelColor(360, 240), kSurface) && Contains(i, kAccent, actions);
  });
  const QPoint label = Find(compat, kAccent, actions);
  ASSERT_FALSE(label.isNull()) << phone.output().toStdString();
  EXPECT_EQ(app_.DialogsSeen(), 0) << "no number to pick for a phone that must update";
  int ok_x = label.x();
  for (int x = actions.left(); x < label.x(); ++x) {
    if (Contains(compat, kAccent, QRect(x, label.y(), 1, 12))) {
      ok_x = x;
      break;
    }
  }
  Click(main, ok_x + 4, label.y() + 6);
  const QImage closed = AwaitShot(main, QStringLiteral("home-after-compat"), kWaitingTile,
                                  kStatusTile.adjusted(2, 2, -2, -2));
  EXPECT_TRUE(Near(closed.pixelColor(kStatusTile.left() + 6, kStatusTile.top() + 24), kWaitingTile))
      << "the compatibility dialog did not close";
  ASSERT_TRUE(phone.Finish());
  EXPECT_NE(phone.ExitCode(), 0) << phone.output().toStdString();
  ASSERT_TRUE(app_.Terminate());
}

}  // namespace
}  // namespace kavora
