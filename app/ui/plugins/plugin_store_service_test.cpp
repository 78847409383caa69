// The plugin store end to end: a package from a loopback HTTPS marketplace installed
// through the plugins window of a running kavora-pc, loaded by the running bridge and used
// by phonesim as the phone.
#include "app/marketplace/test_https_server.h"
#include "app/plugins/zip_forger.h"
#include "app/ui/shell/desktop_test_fixture.h"

namespace kavora {
namespace {

using namespace desktop_test;

constexpr char kPluginId[] = "com.example.echo";

// The test plugin program (one button "b1" whose action "a1" succeeds, and an action
// "fail" that answers with its own error) as a package.
QByteArray EchoPackage() {
  QFile program(QStringLiteral(KAVORA_TEST_PLUGIN));
  if (!program.open(QIODevice::ReadOnly)) return QByteArray();
  testing::ForgedEntry manifest;
  manifest.name = "manifest.json";
  manifest.data = std::string(R"({"id":")") + kPluginId +
                  R"(","name":"Echo Buttons","version":"1.0.0","api_version":2,)"
                  R"("entrypoint":"run","permissions":[],"files":[],"dependencies":[]})";
  testing::ForgedEntry run;
  run.name = "run";
  run.data = program.readAll().toStdString();
  run.external_attributes = 0100755u << 16;
  testing::ForgedZip zip;
  zip.entries = {manifest, run};
  return testing::Forge(zip);
}

class PluginStoreServiceTest : public HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The app trusts the marketplace's test CA through the system certificate folder, so
    // it runs in a mount namespace of its own where that folder holds the test CA alone;
    // the machine's trust store is never touched.
    for (const char* tool : {"unshare", "openssl"}) PADWIRE_REQUIRE_TOOL(tool);
    if (QProcess::execute(QStringLiteral("unshare"),
                          {QStringLiteral("-rm"), QStringLiteral("true")}) != 0) {
      // A policy of the machine or container, not a missing package: skipped even in CI.
      GTEST_SKIP() << "*** SKIPPED: no user namespaces (unshare -rm) for the test CA ***";
    }
    pki_ = testing::TestPki::Make(QStringLiteral("marketplace"));
    const QString ca_dir = home_->filePath(QStringLiteral("ca"));
    ASSERT_TRUE(QDir().mkpath(ca_dir));
    QFile ca(ca_dir + QStringLiteral("/marketplace-test-ca.pem"));
    ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
    ca.write(pki_.ca.toPem());
    ca.close();
    ASSERT_EQ(QProcess::execute(QStringLiteral("openssl"), {QStringLiteral("rehash"), ca_dir}), 0);
    launcher_ = {QStringLiteral("unshare"),
                 QStringLiteral("-rm"),
                 QStringLiteral("sh"),
                 QStringLiteral("-c"),
                 QStringLiteral("mount --bind \"$0\" /etc/ssl/certs && exec \"$@\""),
                 ca_dir};
  }

  // The app leaves on its own, so that it stops the plugin programs it started.
  void TearDown() override { app_.Terminate(); }

  // One phonesim command as the paired phone; its whole output.
  QString PhoneCommand(const QStringList& command, int* exit_code = nullptr) {
    Phone phone(command + QStringList{QStringLiteral("--port"), QString::number(port_),
                                      QStringLiteral("--state"), StatePath("phone.json"),
                                      QStringLiteral("--wait"), QStringLiteral("30")});
    EXPECT_TRUE(phone.Finish());
    if (exit_code != nullptr) *exit_code = phone.ExitCode();
    return phone.output();
  }

  // The phone's view of the desktop's deck buttons, asked for until `ready` holds for it.
  QString CatalogWhen(const std::function<bool(const QString&)>& ready) {
    QString catalog;
    (void)QTest::qWaitFor(
        [&] {
          catalog = PhoneCommand({QStringLiteral("catalog")});
          return ready(catalog);
        },
        90000);
    return catalog;
  }

  // Clicks the dialog's agreeing button: the rightmost accent fill in its button row.
  void ClickAgree(const QString& window, const QImage& shot, QRect row) {
    for (int x = row.right(); x >= row.left(); --x) {
      for (int y = row.top(); y <= row.bottom(); ++y) {
        if (Near(shot.pixelColor(x, y), kAccentFill)) return Click(window, x - 12, y + 4);
      }
    }
    ADD_FAILURE() << "no agreeing button on screen";
  }

  testing::TestPki pki_;
};

TEST_F(PluginStoreServiceTest, InstallAndSwitchOffThroughTheWindowReachThePhone) {
  const QByteArray package = EchoPackage();
  ASSERT_FALSE(package.isEmpty()) << KAVORA_TEST_PLUGIN;
  const QByteArray catalogue = QByteArray(R"({"plugins":[
    {"slug":"echo","name":"Echo Buttons","source":"official","downloadUrl":"/download/echo",
     "pluginId":")") + kPluginId +
                               R"(","version":"1.0.0","tagline":"Buttons that answer"}]})";
  testing::MarketplaceServer server(catalogue, package, &pki_.server);
  ASSERT_TRUE(server.origin().startsWith(QStringLiteral("https://127.0.0.1:")));
  env_.insert(QStringLiteral("KAVORA_SITE_URL"), server.origin());

  // The service runs and the phone pairs through the main window's dialog.
  Launch(app_, true);
  const QString main = FindWindow(QStringLiteral("Kavora PC"));
  ASSERT_FALSE(main.isEmpty()) << "the main window did not appear\n" << app_.log().toStdString();
  StartService(main);
  {
    Phone phone(QStringLiteral("sim-store"), QStringLiteral("Store Phone"), port_,
                StatePath("phone.json"), 0);
    const QStringList options = app_.AwaitDialog(0);
    ASSERT_EQ(options.size(), 4) << app_.log().toStdString() << phone.output().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !phone.PickedNumber().isEmpty(); }, 60000));
    const int index = options.indexOf(phone.PickedNumber());
    ASSERT_GE(index, 0) << phone.PickedNumber().toStdString();
    ClickInDialog(main, index);
    ASSERT_TRUE(phone.Finish());
    ASSERT_EQ(phone.ExitCode(), 0) << phone.output().toStdString();
  }
  const QString plugin_line = QStringLiteral("plugin ") + QLatin1String(kPluginId);
  const QString button_line =
      QStringLiteral("button b1 \"One\": press ") + QLatin1String(kPluginId) + " a1";
  // Before the install the desktop offers no such button.
  const QString before =
      CatalogWhen([](const QString& c) { return c.contains(QStringLiteral(" buttons")); });
  ASSERT_TRUE(before.contains(QStringLiteral("connected as a trusted phone")))
      << before.toStdString();
  EXPECT_FALSE(before.contains(plugin_line)) << before.toStdString();

  // The phone among the approved devices, at full colour once the pairing dialog has
  // faded out (until then its modal backdrop takes the clicks).
  EXPECT_TRUE(Contains(
      AwaitShot(main, QStringLiteral("store-home-paired"), kGreen, QRect(24, 300, 120, 120)),
      kGreen, QRect(24, 300, 120, 120)));

  // The marketplace tab lists the entry (fetched over TLS, trusting the test CA) with
  // "Install" in the accent colour.
  Click(main, kPluginsButton);
  const QString plugins = FindWindow(kPluginsTitle);
  ASSERT_FALSE(plugins.isEmpty()) << "the plugins window did not appear\n"
                                  << app_.log().toStdString();
  ParkPointer(plugins, QSize(800, 700));
  const QRect first_action(640, 180, 140, 70);
  const QImage market =
      ScreenshotWhen(plugins, QStringLiteral("store-marketplace"),
                     [&](const QImage& i) { return Contains(i, kAccentFill, first_action); });
  ASSERT_TRUE(Contains(market, kAccentFill, first_action)) << app_.log().toStdString();

  // Install, then the approval dialog's "Install and grant access" clicked.
  Click(plugins, 715, 215);
  const QRect agree_row(300, 380, 400, 80);
  const QImage approval =
      ScreenshotWhen(plugins, QStringLiteral("store-approval"), [&](const QImage& i) {
        return Contains(i, kAccentFill, agree_row) && Near(i.pixelColor(400, 300), kSurface);
      });
  ASSERT_TRUE(Near(approval.pixelColor(400, 300), kSurface)) << app_.log().toStdString();
  ClickAgree(plugins, approval, agree_row);
  const QString plugin_dir =
      home_->path() + QStringLiteral("/data/com.kavora.pcApp/plugins/") + QLatin1String(kPluginId);
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return QFile::exists(plugin_dir + QStringLiteral("/run")); }, 60000))
      << "the approved package was not installed\n"
      << app_.log().toStdString();

  // The window asked the running bridge to reload (the library reads its plugins folder
  // only when it starts and on a reload): the phone now sees the plugin's button.
  const QString after = CatalogWhen([&](const QString& c) { return c.contains(button_line); });
  ASSERT_TRUE(after.contains(button_line)) << after.toStdString() << app_.log().toStdString();
  EXPECT_TRUE(after.contains(plugin_line + QStringLiteral(" \"Echo Buttons\" 1.0.0")))
      << after.toStdString();
  ScreenshotWhen(plugins, QStringLiteral("store-installed"), [&](const QImage& i) {
    return !Near(i.pixelColor(400, 300), kSurface);  // the dialog has gone
  });

  // Pressing the button reaches the plugin: its answer, and its own error for "fail".
  int exit_code = -1;
  const QString pressed = PhoneCommand(
      {QStringLiteral("press"), QLatin1String(kPluginId), QStringLiteral("a1")}, &exit_code);
  EXPECT_EQ(exit_code, 0) << pressed.toStdString();
  EXPECT_TRUE(pressed.contains(QStringLiteral("pressed ") + QLatin1String(kPluginId) +
                               QStringLiteral(" a1: ok")))
      << pressed.toStdString();
  const QString refused = PhoneCommand(
      {QStringLiteral("press"), QLatin1String(kPluginId), QStringLiteral("fail")}, &exit_code);
  EXPECT_NE(exit_code, 0) << refused.toStdString();
  EXPECT_TRUE(refused.contains(QStringLiteral("bad thing"))) << refused.toStdString();

  // Its switch on the installed tab turns it off: the running bridge drops it again.
  const QRect echo_switch(640, 467, 60, 20);
  ScreenshotWhen(plugins, QStringLiteral("store-installed-tab"), [&](const QImage& i) {
    if (Contains(i, kAccent, echo_switch)) return true;
    Click(plugins, 600, 80);
    ParkPointer(plugins, QSize(800, 700));
    return false;
  });
  Click(plugins, echo_switch.center());
  ParkPointer(plugins, QSize(800, 700));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return QFile::exists(plugin_dir + QStringLiteral("/.disabled")); }, 60000))
      << "the switch did not turn the plugin off\n"
      << app_.log().toStdString();
  const QString off = CatalogWhen([&](const QString& c) {
    return c.contains(QStringLiteral(" buttons")) && !c.contains(plugin_line);
  });
  EXPECT_FALSE(off.contains(plugin_line)) << off.toStdString();
  EXPECT_TRUE(off.contains(QStringLiteral("2 plugins, 2 buttons"))) << off.toStdString();
  const QString gone = PhoneCommand(
      {QStringLiteral("press"), QLatin1String(kPluginId), QStringLiteral("a1")}, &exit_code);
  EXPECT_NE(exit_code, 0) << gone.toStdString();
  EXPECT_FALSE(gone.contains(QStringLiteral(": ok"))) << gone.toStdString();
  const QImage switched =
      ScreenshotWhen(plugins, QStringLiteral("store-switched-off"),
                     [&](const QImage& i) { return !Contains(i, kAccent, echo_switch); });
  EXPECT_FALSE(Contains(switched, kAccent, echo_switch));
}

}  // namespace
}  // namespace kavora
