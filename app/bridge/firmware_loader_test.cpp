#include "app/bridge/firmware_loader.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdio>
#include <cstring>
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
  EXPECT_EQ(FirmwareLoader::firmwareFolder().path, support + QStringLiteral("/firmware"));
  EXPECT_EQ(FirmwareLoader::pluginsFolder().path, support + QStringLiteral("/plugins"));
  EXPECT_EQ(modeOf(support), 0700u);
  EXPECT_EQ(modeOf(support + QStringLiteral("/firmware")), 0700u);
  EXPECT_EQ(modeOf(support + QStringLiteral("/plugins")), 0700u);
}

TEST_F(FirmwareLoaderTest, TheFirmwareCopyWinsThenTheBareName) {
  // No copy anywhere: the dynamic loader's own search.
  EXPECT_EQ(FirmwareLoader::chooseLibrary().path, QStringLiteral("libpadwire.so"));
  const QString sidecar = FirmwareLoader::sidecarPath();
  EXPECT_EQ(sidecar, home_.path() + QStringLiteral("/com.kavora.pcApp/firmware/libpadwire.so"));
  ASSERT_TRUE(QFile::copy(QStringLiteral(KAVORA_STUB_LIB), sidecar));
  EXPECT_EQ(FirmwareLoader::chooseLibrary().path, sidecar);
  EXPECT_EQ(FirmwareLoader::chooseLibrary().skipped, QString());
}

// An installed app: <prefix>/bin/kavora-pc opens <prefix>/lib/libpadwire.so, unless the
// support folder holds a firmware copy.
TEST_F(FirmwareLoaderTest, TheCopyBesideTheExecutableComesAfterTheFirmwareCopy) {
  QTemporaryDir prefix;
  ASSERT_TRUE(QDir().mkpath(prefix.filePath("bin")));
  const QString bin = prefix.filePath("bin");
  EXPECT_EQ(FirmwareLoader::chooseLibrary(bin).path, QStringLiteral("libpadwire.so"));
  ASSERT_TRUE(QDir().mkpath(prefix.filePath("lib")));
  QFile installed(prefix.filePath("lib/libpadwire.so"));
  ASSERT_TRUE(installed.open(QIODevice::WriteOnly));
  installed.close();
  EXPECT_EQ(FirmwareLoader::chooseLibrary(bin).path, prefix.filePath("lib/libpadwire.so"));
  EXPECT_EQ(FirmwareLoader::chooseLibrary(QString()).path, QStringLiteral("libpadwire.so"));
  ASSERT_TRUE(QFile::copy(QStringLiteral(KAVORA_STUB_LIB), FirmwareLoader::sidecarPath()));
  EXPECT_EQ(FirmwareLoader::chooseLibrary(bin).path, FirmwareLoader::sidecarPath());
}

TEST_F(FirmwareLoaderTest, AnUnwritableDataHomeGivesNoFolders) {
  ASSERT_TRUE(QFile::setPermissions(home_.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
  if (QDir(home_.path()).mkdir(QStringLiteral("probe"))) GTEST_SKIP() << "running as root";
  EXPECT_FALSE(FirmwareLoader::firmwareFolder().usable());
  EXPECT_EQ(FirmwareLoader::sidecarPath(), QString());
  EXPECT_EQ(FirmwareLoader::chooseLibrary().path, QStringLiteral("libpadwire.so"));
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
    EXPECT_FALSE(plugins_folder.usable());
    if (QFileInfo::exists(elsewhere)) {
      EXPECT_EQ(modeOf(elsewhere), 0755u);
      EXPECT_EQ(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                QStringList());
    }
  }
}

// A damaged firmware copy is checked before it is loaded (a truncated one ends the process
// inside dlopen) and passed over for the app's own copy, with one sentence naming it.
TEST_F(FirmwareLoaderTest, ADamagedFirmwareCopyIsSkippedWithANotice) {
  QFile stub(QStringLiteral(KAVORA_STUB_LIB));
  ASSERT_TRUE(stub.open(QIODevice::ReadOnly));
  const QByteArray library = stub.readAll();
  ASSERT_GT(library.size(), 4096);
  const auto& eh = *reinterpret_cast<const Elf64_Ehdr*>(library.constData());
  ASSERT_GT(eh.e_shoff, 0u);
  // The library with `size` bytes at `offset` replaced by `bytes`.
  auto patched = [&library](size_t offset, const void* bytes, size_t size) {
    QByteArray out = library;
    std::memcpy(out.data() + offset, bytes, size);
    return out;
  };
  auto with = [&patched](size_t offset, auto value) {
    return patched(offset, &value, sizeof value);
  };
  // The first loaded segment made to reach past the end of the file.
  const auto* ph = reinterpret_cast<const Elf64_Phdr*>(library.constData() + eh.e_phoff);
  size_t load = 0;
  while (ph[load].p_type != PT_LOAD) ++load;
  const size_t filesz = eh.e_phoff + load * sizeof(Elf64_Phdr) + offsetof(Elf64_Phdr, p_filesz);

  struct Case {
    const char* label;
    QByteArray bytes;
    QString problem;  // empty: the copy is used
  };
  const Case cases[] = {
      {"intact", library, QString()},
      {"empty", QByteArray(), "not an ELF file"},
      {"text", QByteArray("#!/bin/sh\n"), "not an ELF file"},
      {"cut inside the ELF header", library.left(40), "truncated (it ends inside its ELF header)"},
      {"cut after the ELF header", library.left(sizeof(Elf64_Ehdr) + 8),
       "truncated (its section headers lie past its end)"},
      {"cut in half", library.left(library.size() / 2),
       "truncated (its section headers lie past its end)"},
      {"one byte short", library.left(library.size() - 1),
       "truncated (its section headers lie past its end)"},
      {"32-bit", with(EI_CLASS, uint8_t{ELFCLASS32}), "a 32-bit library"},
      {"other byte order", with(EI_DATA, uint8_t{ELFDATA2MSB}), "built for another byte order"},
      {"other machine", with(offsetof(Elf64_Ehdr, e_machine), uint16_t{EM_AARCH64 + 1}),
       "built for another machine"},
      {"not a shared library", with(offsetof(Elf64_Ehdr, e_type), uint16_t{ET_REL}),
       "not a shared library"},
      {"program headers past the end", with(offsetof(Elf64_Ehdr, e_phoff), uint64_t{1} << 40),
       "truncated (its program headers lie past its end)"},
      {"no program headers", with(offsetof(Elf64_Ehdr, e_phnum), uint16_t{0}),
       "not a valid ELF file (its program headers are malformed)"},
      {"a loaded part past the end", with(filesz, uint64_t(library.size()) * 2),
       "truncated (a part it loads lies past its end)"},
  };
  const QString sidecar = FirmwareLoader::sidecarPath();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    QFile file(sidecar);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(c.bytes);
    file.close();
    EXPECT_EQ(FirmwareLoader::libraryFileProblem(sidecar), c.problem);
    const FirmwareLoader::LibraryChoice choice = FirmwareLoader::chooseLibrary();
    if (c.problem.isEmpty()) {
      EXPECT_EQ(choice.path, sidecar);
      EXPECT_EQ(choice.skipped, QString());
    } else {
      EXPECT_EQ(choice.path, QStringLiteral("libpadwire.so"));
      EXPECT_EQ(choice.skipped, "Skipped the bridge library " + sidecar + " because it is " +
                                    c.problem + "; the app's own copy is used instead.");
    }
  }
  ASSERT_TRUE(QFile::remove(sidecar));
  ASSERT_TRUE(QDir().mkdir(sidecar));
  EXPECT_EQ(FirmwareLoader::libraryFileProblem(sidecar), QStringLiteral("not a regular file"));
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
