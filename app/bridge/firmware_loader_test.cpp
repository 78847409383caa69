#include "app/bridge/firmware_loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/bridge/bridge_repository.h"
#include "app/bridge/padwire_bindings.h"
#include "app/bridge/testdata/temporary_data_home.h"

namespace kavora {
namespace {

class FirmwareLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(home_.isValid()); }

  testing::TemporaryDataHome home_;
};

mode_t modeOf(const QString& path) {
  struct stat st {};
  EXPECT_EQ(stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
  return st.st_mode & 0777;
}

TEST_F(FirmwareLoaderTest, FoldersAreCreatedPrivateUnderTheDataHome) {
  const QString support = home_.path() + QStringLiteral("/com.kavora.pcApp");
  EXPECT_EQ(FirmwareLoader::firmwareDir(), support + QStringLiteral("/firmware"));
  EXPECT_EQ(FirmwareLoader::pluginsDir(), support + QStringLiteral("/plugins"));
  EXPECT_EQ(modeOf(support), 0700u);
  EXPECT_EQ(modeOf(support + QStringLiteral("/firmware")), 0700u);
  EXPECT_EQ(modeOf(support + QStringLiteral("/plugins")), 0700u);
}

TEST_F(FirmwareLoaderTest, TheFirmwareCopyWinsThenTheBareName) {
  // No copy anywhere: the dynamic loader's own search.
  EXPECT_EQ(FirmwareLoader::resolveLibraryPath(), QStringLiteral("libpadwire.so"));
  const QString sidecar = FirmwareLoader::sidecarPath();
  EXPECT_EQ(sidecar, home_.path() + QStringLiteral("/com.kavora.pcApp/firmware/libpadwire.so"));
  QFile file(sidecar);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  EXPECT_EQ(FirmwareLoader::resolveLibraryPath(), sidecar);
}

// An installed app: <prefix>/bin/kavora-pc opens <prefix>/lib/libpadwire.so, unless the
// support folder holds a firmware copy.
TEST_F(FirmwareLoaderTest, TheCopyBesideTheExecutableComesAfterTheFirmwareCopy) {
  QTemporaryDir prefix;
  ASSERT_TRUE(QDir().mkpath(prefix.filePath("bin")));
  const QString bin = prefix.filePath("bin");
  EXPECT_EQ(FirmwareLoader::resolveLibraryPath(bin), QStringLiteral("libpadwire.so"));
  ASSERT_TRUE(QDir().mkpath(prefix.filePath("lib")));
  QFile installed(prefix.filePath("lib/libpadwire.so"));
  ASSERT_TRUE(installed.open(QIODevice::WriteOnly));
  installed.close();
  EXPECT_EQ(FirmwareLoader::resolveLibraryPath(bin), prefix.filePath("lib/libpadwire.so"));
  EXPECT_EQ(FirmwareLoader::resolveLibraryPath(QString()), QStringLiteral("libpadwire.so"));
  QFile sidecar(FirmwareLoader::sidecarPath());
  ASSERT_TRUE(sidecar.open(QIODevice::WriteOnly));
  sidecar.close();
  EXPECT_EQ(FirmwareLoader::resolveLibraryPath(bin), FirmwareLoader::sidecarPath());
}

TEST_F(FirmwareLoaderTest, AnUnwritableDataHomeGivesNoFolders) {
  ASSERT_TRUE(QFile::setPermissions(home_.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
  if (QDir(home_.path()).mkdir(QStringLiteral("probe"))) GTEST_SKIP() << "running as root";
  EXPECT_EQ(FirmwareLoader::firmwareDir(), QString());
  EXPECT_EQ(FirmwareLoader::sidecarPath(), QString());
  EXPECT_EQ(FirmwareLoader::resolveLibraryPath(), QStringLiteral("libpadwire.so"));
  QFile::setPermissions(home_.path(),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TEST(PadwireBindings, TrustedIdsAreJoinedWithoutEmptiesOrIdsTheTextCannotCarry) {
  EXPECT_EQ(PadwireBindings::joinTrustedClients({}), QString());
  EXPECT_EQ(PadwireBindings::joinTrustedClients({"a", "", "b"}), QStringLiteral("a,b"));
  EXPECT_EQ(PadwireBindings::joinTrustedClients({" a ", "b"}), QStringLiteral(" a ,b"));
  EXPECT_EQ(PadwireBindings::joinTrustedClients(
                {"a,b", "c", QStringLiteral("d\ne"), QString::fromUtf8("f\0g", 3), "\x7f"}),
            QStringLiteral("c"));
}

TEST(PadwireBindings, OpeningAMissingLibraryGivesTheLoaderText) {
  try {
    PadwireBindings::openLibrary(QStringLiteral("/nonexistent/libpadwire.so"));
    FAIL() << "opened";
  } catch (const BindingError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/libpadwire.so"), std::string::npos)
        << e.what();
  }
}

TEST(BridgeRepositoryTexts, HandshakeTimeoutReadsAsTheScreensShowIt) {
  using std::chrono::milliseconds;
  EXPECT_EQ(BridgeRepository::handshakeTimeoutText(milliseconds(5000)),
            QStringLiteral("TimeoutException after 0:00:05.000000: Future not completed"));
  EXPECT_EQ(BridgeRepository::handshakeTimeoutText(milliseconds(3723250)),
            QStringLiteral("TimeoutException after 1:02:03.250000: Future not completed"));
}

}  // namespace
}  // namespace kavora
