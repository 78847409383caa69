#include "app/bridge/firmware_loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <functional>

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

TEST_F(FirmwareLoaderTest, AnUnwritableDataHomeGivesNoFolders) {
  ASSERT_TRUE(QFile::setPermissions(home_.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
  if (QDir(home_.path()).mkdir(QStringLiteral("probe"))) GTEST_SKIP() << "running as root";
  EXPECT_EQ(FirmwareLoader::firmwareDir(), QString());
  EXPECT_EQ(FirmwareLoader::sidecarPath(), QString());
  EXPECT_EQ(FirmwareLoader::resolveLibraryPath(), QStringLiteral("libpadwire.so"));
  QFile::setPermissions(home_.path(),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Folders the app cannot use are reported with the path and the reason, never changed,
// and nothing is made inside them: a link keeps its target's mode and contents.
TEST_F(FirmwareLoaderTest, UnusableFoldersAreRefusedAndLeftAlone) {
  const QString support = home_.support();
  const QString elsewhere = home_.path() + QStringLiteral("/elsewhere");
  constexpr QFileDevice::Permissions kOpen = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                             QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                             QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                             QFileDevice::ExeOther;
  struct Case {
    const char* label;
    std::function<bool()> arrange;  // false: this layout cannot be made here
    QString support_error;          // empty: the support folder is usable
    QString plugins_error;
  };
  auto link_elsewhere = [&](const QString& at) {
    return QDir().mkpath(elsewhere) && QFile::setPermissions(elsewhere, kOpen) &&
           QFile::link(elsewhere, at);
  };
  const QString plugins = support + QStringLiteral("/plugins");
  const Case cases[] = {
      {"support folder is a link", [&] { return link_elsewhere(support); },
       "The support folder " + support + " cannot be used: it is a symbolic link",
       "The plugins folder " + plugins + " cannot be used: its folder " + support +
           " is a symbolic link"},
      {"plugins folder is a link",
       [&] { return QDir().mkpath(support) && link_elsewhere(plugins); }, QString(),
       "The plugins folder " + plugins + " cannot be used: it is a symbolic link"},
      {"plugins folder is a regular file",
       [&] {
         QDir().mkpath(support);
         QFile file(plugins);
         return file.open(QIODevice::WriteOnly);
       },
       QString(), "The plugins folder " + plugins + " cannot be used: it is not a folder"},
      {"plugins folder of another user",
       [&] {
         return QDir().mkpath(plugins) &&
                ::chown(QFile::encodeName(plugins).constData(), 65534, 65534) == 0;
       },
       QString(), "The plugins folder " + plugins + " cannot be used: it belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    QDir(support).removeRecursively();
    QFile::remove(support);
    QDir(elsewhere).removeRecursively();
    if (!c.arrange()) {
      std::printf("[ SKIPPED  ] %s: cannot be laid out here (changing an owner needs root)\n",
                  c.label);
      continue;
    }
    const FirmwareLoader::Folder support_folder = FirmwareLoader::supportFolder();
    EXPECT_EQ(support_folder.path, support);
    EXPECT_EQ(support_folder.error, c.support_error);
    const FirmwareLoader::Folder plugins_folder = FirmwareLoader::pluginsFolder();
    EXPECT_EQ(plugins_folder.path, plugins);
    EXPECT_EQ(plugins_folder.error, c.plugins_error);
    EXPECT_EQ(FirmwareLoader::pluginsDir(), QString());
    if (QFileInfo::exists(elsewhere)) {
      EXPECT_EQ(modeOf(elsewhere), 0755u);
      EXPECT_EQ(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                QStringList());
    }
  }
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
