// kavora-pc-demo from start to end under Xvfb: it succeeds and leaves a screenshot of
// every step (kept in the build folder's screenshots/demo for a look).
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "firmware/base/test_services.h"

namespace kavora {
namespace {

TEST(DemoServiceTest, RunsToTheEndWithAScreenshotPerStep) {
  PADWIRE_REQUIRE_SERVICE("X");
  PADWIRE_REQUIRE_SERVICE("AVAHI");
  for (const char* tool : {"xdotool", "import"}) PADWIRE_REQUIRE_TOOL(tool);
  QDir out(QStringLiteral(KAVORA_SCREENSHOT_DIR "/demo"));
  ASSERT_TRUE(out.removeRecursively());
  // Started as run.sh under sudo starts it, without a runtime folder: it makes its own
  // (in TMPDIR) and removes it at the end, and Qt has nothing to warn about.
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
  env.insert(QStringLiteral("TMPDIR"), tmp.path());
  QProcess demo;
  demo.setProcessEnvironment(env);
  demo.setProcessChannelMode(QProcess::MergedChannels);
  demo.start(QStringLiteral(KAVORA_PC_DEMO), {QStringLiteral("--out"), out.path()});
  ASSERT_TRUE(demo.waitForFinished(240000));
  const QString output = QString::fromUtf8(demo.readAll());
  EXPECT_EQ(demo.exitStatus(), QProcess::NormalExit);
  ASSERT_EQ(demo.exitCode(), 0) << output.toStdString();
  EXPECT_TRUE(output.contains(QStringLiteral("pressed com.kavora.hotkey combo: ok")))
      << output.toStdString();
  // The key went where the last step shows it: the demo's key viewer.
  EXPECT_TRUE(output.contains(QStringLiteral("The key arrived in the key viewer: Shift+Up.")))
      << output.toStdString();
  EXPECT_FALSE(output.contains(QStringLiteral("XDG_RUNTIME_DIR"))) << output.toStdString();
  EXPECT_TRUE(QDir(tmp.path()).entryList({QStringLiteral("kavora-demo-*")}, QDir::AllEntries).isEmpty())
      << "the demo's runtime folder was left behind";
  for (const char* step : {"01-main-window", "02-service-waiting", "03-pairing-dialog", "04-paired",
                           "05-pointer-before", "06-pointer-after", "07-after-press"}) {
    const QImage shot(out.filePath(QLatin1String(step) + QStringLiteral(".png")));
    EXPECT_FALSE(shot.isNull()) << step;
  }
}

}  // namespace
}  // namespace kavora
