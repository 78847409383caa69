#include "app/bridge/firmware_loader.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "app/bridge/private_folder.h"
#include "firmware/base/atomic_file.h"

namespace kavora {
namespace {

// $XDG_DATA_HOME/com.kavora.pcApp; empty when the user's data location is unknown.
QString supportPath() {
  const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  return base.isEmpty() ? QString() : base + QStringLiteral("/com.kavora.pcApp");
}

// Creates the support folder and keeps it private: it holds the phones' keys, the host
// identity and the plugins. The data location above it is the user's to arrange (it may
// well be a link) and is only created when missing.
QString prepareSupport(const QString& path, const QString& subject) {
  QDir().mkpath(QFileInfo(path).path());
  return MakePrivateFolder(path, subject);
}

FirmwareLoader::Folder describe(const QString& path, const char* what, const QString& problem) {
  if (problem.isEmpty()) return {path, QString()};
  return {path, UnusableFolderText(QLatin1String(what), path, problem)};
}

FirmwareLoader::Folder subFolder(const char* name) {
  const QString support = supportPath();
  // Never derived from a support folder that cannot be used: nothing is made inside it.
  if (support.isEmpty()) {
    return describe(QString(), name, QStringLiteral("the user's data location is unknown"));
  }
  const QString path = support + QLatin1Char('/') + QLatin1String(name);
  QString problem = prepareSupport(support, QStringLiteral("its folder ") + support);
  if (problem.isEmpty()) problem = MakePrivateFolder(path);
  return describe(path, name, problem);
}

bool readAt(int fd, void* out, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pread(fd, static_cast<char*>(out) + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// [offset, offset + count * size) lies inside a file of `file_size` bytes.
bool inside(uint64_t offset, uint64_t count, uint64_t size, uint64_t file_size) {
  if (offset > file_size) return false;
  return size == 0 || count <= (file_size - offset) / size;
}

// The machine this process runs on, as its own executable's ELF header names it; 0 when
// that cannot be read (then any machine passes, and the dynamic loader refuses a wrong one
// with its own error).
uint16_t ownMachine() {
  static const uint16_t machine = [] {
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return uint16_t{0};
    unsigned char ident[EI_NIDENT] = {};
    uint16_t type_and_machine[2] = {};
    const bool ok = readAt(fd, ident, sizeof ident, 0) &&
                    readAt(fd, type_and_machine, sizeof type_and_machine, EI_NIDENT);
    ::close(fd);
    return ok ? type_and_machine[1] : uint16_t{0};
  }();
  return machine;
}

// The checks on the ELF header, the program headers (and the segments they load) and the
// section headers of a library of this process's class.
template <typename Ehdr, typename Phdr, typename Shdr>
QString headerProblem(int fd, uint64_t file_size) {
  constexpr uint64_t kMaxHeaders = 65536;
  const QString truncated = QStringLiteral("truncated (");
  Ehdr eh{};
  if (file_size < sizeof eh || !readAt(fd, &eh, sizeof eh, 0)) {
    return truncated + QStringLiteral("it ends inside its ELF header)");
  }
  if (eh.e_type != ET_DYN) return QStringLiteral("not a shared library");
  if (const uint16_t machine = ownMachine(); machine != 0 && eh.e_machine != machine) {
    return QStringLiteral("built for another machine");
  }
  if (eh.e_version != EV_CURRENT || eh.e_ehsize < sizeof eh) {
    return QStringLiteral("not a valid ELF file (its header is malformed)");
  }
  uint64_t phnum = eh.e_phnum;
  uint64_t shnum = eh.e_shnum;
  if (eh.e_shoff != 0) {
    if (eh.e_shentsize != sizeof(Shdr)) {
      return QStringLiteral("not a valid ELF file (its section headers are malformed)");
    }
    Shdr first{};
    if (!inside(eh.e_shoff, 1, sizeof(Shdr), file_size) ||
        !readAt(fd, &first, sizeof first, eh.e_shoff)) {
      return truncated + QStringLiteral("its section headers lie past its end)");
    }
    // More headers than the ELF header can count are counted in the first section header.
    if (shnum == 0) shnum = first.sh_size;
    if (phnum == PN_XNUM) phnum = first.sh_info;
    if (!inside(eh.e_shoff, shnum, sizeof(Shdr), file_size)) {
      return truncated + QStringLiteral("its section headers lie past its end)");
    }
  }
  if (phnum == 0 || phnum > kMaxHeaders || eh.e_phentsize != sizeof(Phdr)) {
    return QStringLiteral("not a valid ELF file (its program headers are malformed)");
  }
  if (!inside(eh.e_phoff, phnum, sizeof(Phdr), file_size)) {
    return truncated + QStringLiteral("its program headers lie past its end)");
  }
  for (uint64_t i = 0; i < phnum; ++i) {
    Phdr ph{};
    if (!readAt(fd, &ph, sizeof ph, eh.e_phoff + i * sizeof(Phdr))) {
      return truncated + QStringLiteral("its program headers lie past its end)");
    }
    // The dynamic loader maps these parts of the file: one past the end is the SIGBUS.
    if (ph.p_type == PT_LOAD && !inside(ph.p_offset, 1, ph.p_filesz, file_size)) {
      return truncated + QStringLiteral("a part it loads lies past its end)");
    }
  }
  return QString();
}

QString elfProblem(int fd, uint64_t file_size) {
  unsigned char ident[EI_NIDENT] = {};
  if (file_size < EI_NIDENT || !readAt(fd, ident, sizeof ident, 0) ||
      std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    return QStringLiteral("not an ELF file");
  }
  constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  constexpr unsigned char kData =
      __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
  if (ident[EI_CLASS] != kClass) {
    return ident[EI_CLASS] == ELFCLASS32 ? QStringLiteral("a 32-bit library")
                                         : QStringLiteral("not a 64-bit library");
  }
  if (ident[EI_DATA] != kData) return QStringLiteral("built for another byte order");
  if constexpr (kClass == ELFCLASS64) {
    return headerProblem<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr>(fd, file_size);
  } else {
    return headerProblem<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr>(fd, file_size);
  }
}

}  // namespace

FirmwareLoader::Folder FirmwareLoader::supportFolder() {
  const QString path = supportPath();
  if (path.isEmpty()) {
    return describe(path, "support", QStringLiteral("the user's data location is unknown"));
  }
  return describe(path, "support", prepareSupport(path, QStringLiteral("it")));
}

FirmwareLoader::Folder FirmwareLoader::firmwareFolder() { return subFolder("firmware"); }

FirmwareLoader::Folder FirmwareLoader::pluginsFolder() { return subFolder("plugins"); }

QString FirmwareLoader::supportDir() {
  const Folder folder = supportFolder();
  return folder.usable() ? folder.path : QString();
}

QString FirmwareLoader::sidecarPath() {
  const Folder folder = firmwareFolder();
  if (!folder.usable() || folder.path.isEmpty()) return {};
  return folder.path + QLatin1Char('/') + QLatin1String(kLibraryFileName);
}

FirmwareLoader::LibraryChoice FirmwareLoader::chooseLibrary() {
  return chooseLibrary(
      QCoreApplication::instance() != nullptr ? QCoreApplication::applicationDirPath() : QString());
}

FirmwareLoader::LibraryChoice FirmwareLoader::chooseLibrary(const QString& executable_dir) {
  LibraryChoice choice;
  const QString sidecar = sidecarPath();
  if (!sidecar.isEmpty() && QFileInfo::exists(sidecar)) {
    const QString problem = libraryFileProblem(sidecar);
    if (problem.isEmpty()) return {sidecar, QString()};
    // A damaged copy would end the app at every start, before any window shows.
    choice.skipped = QStringLiteral("Skipped the bridge library ") + sidecar +
                     QStringLiteral(" because it is ") + problem +
                     QStringLiteral("; the app's own copy is used instead.");
    qWarning().noquote() << "[bridge]" << choice.skipped;
  }
  choice.path = QLatin1String(kLibraryFileName);
  if (!executable_dir.isEmpty()) {
    const QString installed = QDir::cleanPath(executable_dir + QStringLiteral("/../lib/") +
                                              QLatin1String(kLibraryFileName));
    if (QFileInfo::exists(installed)) choice.path = installed;
  }
  return choice;
}

QString FirmwareLoader::libraryFileProblem(const QString& path) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return QStringLiteral("unreadable (") + ErrnoPhrase(errno) + QLatin1Char(')');
  QString problem;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    problem = QStringLiteral("unreadable (") + ErrnoPhrase(errno) + QLatin1Char(')');
  } else if (!S_ISREG(st.st_mode)) {
    problem = QStringLiteral("not a regular file");
  } else {
    problem = elfProblem(fd, static_cast<uint64_t>(st.st_size));
  }
  ::close(fd);
  return problem;
}

}  // namespace kavora
