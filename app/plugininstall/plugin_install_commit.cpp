// The staged commit of an install plan, unpacking and re-packing plugin folders, and the
// packages shipped with the app.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/plugininstall/plugin_installer.h"
#include "app/plugins/package_reader.h"
#include "app/plugins/plugin_repository.h"
#include "app/plugins/plugin_validation.h"
#include "firmware/base/atomic_file.h"
#include "firmware/plugin/digest.h"

namespace kavora {
namespace {

using padwire::Error;
using padwire::Result;

constexpr size_t kMaxCarriedFileBytes = 268'435'456;
constexpr size_t kMaxMarkerBytes = 4096;

std::string Native(const QString& path) { return QFile::encodeName(path).toStdString(); }

Error ErrnoError(const char* step, const QString& path) {
  return Error::Format("%s %s: %s", step, Native(path).c_str(), padwire::ErrnoText(errno).c_str());
}

bool Exists(const QString& path) {
  struct stat st {};
  return ::lstat(Native(path).c_str(), &st) == 0;
}

// True when `rel` below `root` is a regular file reached through real folders only; with
// `or_absent`, also when the path (or a folder on the way) is not there yet.
bool IsPlainFileBelow(const QString& root, const QString& rel, bool or_absent = false) {
  QString path = root;
  const QStringList segments = rel.split('/', Qt::SkipEmptyParts);
  for (qsizetype i = 0; i < segments.size(); ++i) {
    path += "/" + segments[i];
    struct stat st {};
    if (::lstat(Native(path).c_str(), &st) != 0) return or_absent && errno == ENOENT;
    bool last = i + 1 == segments.size();
    if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return false;
  }
  return !segments.isEmpty();
}

Result<QByteArray> ReadPlainFile(const QString& root, const QString& rel, size_t limit) {
  if (!IsPlainFileBelow(root, rel)) return Error("not a regular file: " + rel.toStdString());
  Result<std::string> data = padwire::ReadFile(Native(root + "/" + rel), limit, true);
  if (!data.ok()) return data.error();
  return QByteArray::fromStdString(*data);
}

// Creates the folders of `rel` below `root` (which this install made itself) and a new file
// there; never opens an existing file or a link. Errors name `rel`, never `root` (a
// staging folder means nothing to the user).
Result<int> CreateNewFile(const QString& root, const QString& rel) {
  auto fail = [&rel](const char* step) {
    return Error::Format("%s %s: %s", step, Native(rel).c_str(), padwire::ErrnoText(errno).c_str());
  };
  QString parent = root;
  const QStringList segments = rel.split('/', Qt::SkipEmptyParts);
  for (qsizetype i = 0; i + 1 < segments.size(); ++i) {
    parent += "/" + segments[i];
    if (::mkdir(Native(parent).c_str(), 0755) != 0 && errno != EEXIST) {
      return fail("create folder for");
    }
    struct stat st {};
    if (::lstat(Native(parent).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Error("not a folder: " + Native(segments.mid(0, i + 1).join('/')));
    }
  }
  const QString path = root + "/" + rel;
  int fd = ::open(Native(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("create");
  return fd;
}

Error WriteAll(int fd, const char* p, size_t left, const QString& rel) {
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return Error::Format("write %s: %s", Native(rel).c_str(), padwire::ErrnoText(errno).c_str());
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Error();
}

// Gives the file its mode (ours, whatever the archive said and whatever the umask is),
// flushes and closes it.
Error FinishFile(int fd, const QString& rel, mode_t mode, Error error) {
  auto fail = [&rel](const char* step) {
    return Error::Format("%s %s: %s", step, Native(rel).c_str(), padwire::ErrnoText(errno).c_str());
  };
  if (!error && ::fchmod(fd, mode) != 0) error = fail("chmod");
  if (!error && ::fsync(fd) != 0) error = fail("flush");
  ::close(fd);
  return error;
}

Error WriteNewFile(const QString& root, const QString& rel, const QByteArray& data, mode_t mode) {
  Result<int> fd = CreateNewFile(root, rel);
  if (!fd.ok()) return fd.error();
  return FinishFile(*fd, rel, mode,
                    WriteAll(*fd, data.constData(), static_cast<size_t>(data.size()), rel));
}

Error Rename(const QString& from, const QString& to) {
  if (StoreFiles().rename(Native(from), Native(to)) != 0) return ErrnoError("rename", from);
  return Error();
}

Result<QString> MakeTempFolder(const QString& parent, const char* prefix) {
  std::string templ = Native(parent + "/" + prefix + "XXXXXX");
  if (::mkdtemp(templ.data()) == nullptr) return ErrnoError("create folder", parent);
  return QFile::decodeName(templ.c_str());
}

// The files a package writes: the digest's files plus the configuration file.
QStringList PackageFileNames(const PluginManifest& manifest) {
  QStringList names{kManifestFileName, StripDotSlash(manifest.entrypoint)};
  for (const QString& file : manifest.files) names << StripDotSlash(file);
  if (manifest.config) names << StripDotSlash(*manifest.config);
  names.removeDuplicates();
  return names;
}

// The installed copy's manifest. A folder without a manifest file has none (it is no
// installed copy, at most what is left of one); one whose manifest cannot be read fails,
// rather than drop the user's files unseen.
Result<std::optional<PluginManifest>> InstalledManifest(const QString& folder) {
  struct stat st {};
  const QString path = folder + "/" + kManifestFileName;
  if (::lstat(Native(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::optional<PluginManifest>();
  }
  auto fail = [&path](const Error& e) {
    return Error("installed manifest " + Native(path) + ": " + e.message());
  };
  Result<QByteArray> bytes = ReadPlainFile(folder, kManifestFileName, kMaxManifestBytes);
  if (!bytes.ok()) return fail(bytes.error());
  Result<nlohmann::json> json = ParseManifestJson(*bytes);
  if (!json.ok()) return fail(json.error());
  Result<std::optional<PluginManifest>> manifest = ParseManifestMap(*json);
  if (!manifest.ok()) return fail(manifest.error());
  return std::move(*manifest);
}

// The configuration name of an installed manifest, when it has a usable one.
std::optional<QString> InstalledConfig(const PluginManifest& manifest) {
  if (!manifest.config || !IsSafeRelativePath(*manifest.config)) return std::nullopt;
  return StripDotSlash(*manifest.config);
}

// Swaps two folders in one step; false where the file system cannot (errno tells).
bool Exchange(const QString& a, const QString& b) {
  return StoreFiles().exchange(Native(a), Native(b)) == 0;
}

// The plugin whose replaced copy the entry `name` of a staging folder is, if it is one.
std::optional<QString> BackupId(const QString& stage, const QString& name) {
  if (name.startsWith(kBackupPrefix)) return name.mid(qsizetype(strlen(kBackupPrefix)));
  if (!name.startsWith(kLegacyBackupPrefix)) return std::nullopt;
  // An earlier version's name, which the staged copy of a plugin whose id begins with
  // "backup-" also has: only the manifest tells which it is.
  const QString id = name.mid(qsizetype(strlen(kLegacyBackupPrefix)));
  Result<std::optional<PluginManifest>> manifest = InstalledManifest(stage + "/" + name);
  if (manifest.ok() && *manifest && (*manifest)->id == id) return id;
  return std::nullopt;
}

// The approval of the copy that a commit replaces, kept in the new entry until every
// folder is in place; null when the plugin had none.
QJsonValue PreviousApproval(const QJsonValue& entry) {
  const QJsonObject old = entry.toObject();
  if (!entry.isObject() || !old.value("digest").isString()) return QJsonValue::Null;
  const QJsonValue permissions = old.value("permissions");
  return QJsonObject{{"digest", old.value("digest")},
                     {"permissions", permissions.isArray() ? permissions : QJsonArray()}};
}

// The names an update carries over from the installed copy: the new manifest's
// configuration name and the installed manifest's own, except a name the new approval
// covers (the manifest, the entrypoint, a listed file other than the configuration),
// which must hold the package's bytes.
QStringList CarriedNames(const PluginManifest& manifest, const std::optional<QString>& installed) {
  const QString config = manifest.config ? StripDotSlash(*manifest.config) : QString();
  QStringList covered{kManifestFileName, StripDotSlash(manifest.entrypoint)};
  for (const QString& file : manifest.files) {
    if (StripDotSlash(file) != config) covered << StripDotSlash(file);
  }
  QStringList names;
  for (const QString& name : {config, installed.value_or(QString())}) {
    // The store's own files are never a plugin's (an old manifest may still name one).
    if (name.isEmpty() || covered.contains(name) || names.contains(name) ||
        IsReservedPluginFileName(name.section(u'/', 0, 0))) {
      continue;
    }
    names << name;
  }
  return names;
}

mode_t FileMode(const QString& name, const PluginManifest& manifest) {
  const QString config_name =
      manifest.config ? StripDotSlash(*manifest.config).section('/', -1) : QString();
  bool data_file = name == kManifestFileName || (!config_name.isEmpty() && name == config_name);
  return data_file ? 0644 : 0755;
}

Result<PluginManifest> ReadPackageManifest(const PackageArchive& archive) {
  const PackageEntry* entry = FindFileEntry(archive, kManifestFileName);
  if (!entry) return Error("Archive missing manifest.json");
  Result<QByteArray> bytes = PackageEntryBytes(archive, *entry, kMaxManifestBytes);
  if (!bytes.ok()) return bytes.error();
  Result<nlohmann::json> json = ParseManifestJson(*bytes);
  if (!json.ok()) return json.error();
  Result<std::optional<PluginManifest>> manifest = ParseManifestMap(*json);
  if (!manifest.ok()) return manifest.error();
  if (!*manifest || !IsSafePluginId((*manifest)->id) ||
      !IsSafeRelativePath((*manifest)->entrypoint)) {
    return Error("Invalid manifest (need id + entrypoint)");
  }
  return std::move(**manifest);
}

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

// An archive in memory from (name, bytes) pairs, each a regular file of mode 0644.
Result<QByteArray> WriteZip(const std::vector<std::pair<QString, QByteArray>>& files) {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, SourceFree> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) return Error(std::string("zip: ") + zip_error_strerror(&error));
  std::unique_ptr<zip_t, ZipDiscard> archive(
      zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  if (!archive) return Error(std::string("zip: ") + zip_error_strerror(&error));
  zip_source_keep(buffer.get());
  for (const auto& [name, data] : files) {
    zip_source_t* source = zip_source_buffer(archive.get(), data.constData(),
                                             static_cast<zip_uint64_t>(data.size()), 0);
    zip_int64_t index =
        source ? zip_file_add(archive.get(), name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8)
               : -1;
    if (index < 0) {
      if (source) zip_source_free(source);
      return Error(std::string("zip: ") + zip_strerror(archive.get()));
    }
    zip_file_set_external_attributes(archive.get(), static_cast<zip_uint64_t>(index), 0,
                                     ZIP_OPSYS_UNIX, (S_IFREG | 0644u) << 16);
  }
  if (zip_close(archive.get()) != 0)
    return Error(std::string("zip: ") + zip_strerror(archive.get()));
  archive.release();  // closed
  zip_source_t* src = buffer.get();
  if (zip_source_open(src) != 0) return Error("zip: cannot read the archive back");
  zip_source_seek(src, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(src);
  zip_source_seek(src, 0, SEEK_SET);
  QByteArray out(static_cast<qsizetype>(size), Qt::Uninitialized);
  zip_int64_t got =
      size > 0 ? zip_source_read(src, out.data(), static_cast<zip_uint64_t>(size)) : 0;
  zip_source_close(src);
  if (got != size) return Error("zip: short read of the archive");
  return out;
}

}  // namespace

QString PluginInstaller::SupportDir() const {
  return QFileInfo(QDir::cleanPath(repository_.plugins_dir())).absolutePath();
}

Error PluginInstaller::Fault(InstallStep step, const QString& id) const {
  return fault_hook_ ? fault_hook_(step, id) : Error();
}

Result<QString> PluginInstaller::InstallZipBytesSync(const QString& parent,
                                                     const QByteArray& bytes) {
  Result<PackageArchive> archive = DecodePackage(bytes);
  if (!archive.ok()) return archive.error();
  Result<PluginManifest> manifest = ReadPackageManifest(*archive);
  if (!manifest.ok()) return manifest.error();
  const QString root = parent + "/" + manifest->id;
  if (Exists(root)) return Error("Plugin already staged: " + manifest->id.toStdString());
  if (::mkdir(Native(root).c_str(), 0755) != 0) return ErrnoError("create folder", manifest->id);
  const QStringList names = PackageFileNames(*manifest);
  for (const PackageEntry& entry : archive->entries) {
    if (!entry.is_file || !names.contains(entry.name)) continue;
    auto fail = [&entry](const Error& e) {
      return Error("Cannot unpack package entry \"" + Native(entry.name) + "\": " + e.message());
    };
    Result<int> fd = CreateNewFile(root, entry.name);
    if (!fd.ok()) return fail(fd.error());
    // Straight to the file: an entry may expand to hundreds of MiB.
    Error written = StreamPackageEntry(*archive, entry, [&](const char* data, int64_t length) {
      return WriteAll(*fd, data, static_cast<size_t>(length), entry.name);
    });
    if (Error e = FinishFile(*fd, entry.name, FileMode(entry.name, *manifest), written)) {
      return fail(e);
    }
  }
  return manifest->id;
}

Result<int64_t> PluginInstaller::WrittenBytes(const QByteArray& bytes) {
  Result<PackageArchive> archive = DecodePackage(bytes);
  if (!archive.ok()) return archive.error();
  Result<PluginManifest> manifest = ReadPackageManifest(*archive);
  if (!manifest.ok()) return manifest.error();
  // The same choice of entries as InstallZipBytesSync.
  const QStringList names = PackageFileNames(*manifest);
  int64_t total = 0;
  for (const PackageEntry& entry : archive->entries) {
    if (entry.is_file && names.contains(entry.name)) total += entry.declared_size;
  }
  return total;
}

Result<QByteArray> PluginInstaller::PackInstalledFolder(const QString& folder) {
  Result<QByteArray> manifest_bytes = ReadPlainFile(folder, kManifestFileName, kMaxManifestBytes);
  if (!manifest_bytes.ok()) return manifest_bytes.error();
  Result<nlohmann::json> json = ParseManifestJson(*manifest_bytes);
  if (!json.ok()) return json.error();
  Result<std::optional<PluginManifest>> manifest = ParseManifestMap(*json);
  if (!manifest.ok()) return manifest.error();
  if (!*manifest) return Error("Invalid manifest (need id + entrypoint)");
  std::vector<std::pair<QString, QByteArray>> files;
  for (const QString& name : PackageFileNames(**manifest)) {
    // Unsafe or missing names are left out; the package check then names what is missing.
    if (!IsSafeRelativePath(name) || !IsPlainFileBelow(folder, name)) continue;
    Result<QByteArray> data =
        name == kManifestFileName ? *manifest_bytes : ReadPlainFile(folder, name, kMaxPackageBytes);
    if (!data.ok()) return data.error();
    files.emplace_back(name, std::move(*data));
  }
  return WriteZip(files);
}

Error PluginInstaller::CommitInstall(const PluginInstallPlan& plan) const {
  // The staging folder is made beside the plugins folder: never where an empty or
  // unusable path would put it (the working folder, or "/").
  if (Error e = repository_.EnsureFolder()) return e;
  const QString plugins = QDir::cleanPath(repository_.plugins_dir());
  // A failed undo left this plugin's old copy in a stage: a new copy in its place now would
  // make that backup look stale, and the next start would drop it.
  for (const PluginInstallPlan::Item& item : plan.items) {
    if (!Exists(plugins + "/" + item.manifest.id) && BackupWaits(item.manifest.id)) {
      return Error("The earlier copy of " + item.manifest.id.toStdString() +
                   " waits to be put back; restart Kavora PC first");
    }
  }
  Result<QString> stage = MakeTempFolder(SupportDir(), kStagePrefix);
  if (!stage.ok()) return stage.error();
  const QString& t = *stage;
  Result<QJsonObject> grants = repository_.ReadGrants();
  // The file as it was, byte for byte, to put back when the commit fails.
  const std::string grants_path = Native(repository_.GrantsPath());
  Result<std::optional<std::string>> grants_before = padwire::ReadFileIfExists(grants_path);
  struct stat grants_st {};
  if (!grants.ok() || !grants_before.ok() ||
      (*grants_before && ::stat(grants_path.c_str(), &grants_st) != 0)) {
    RemoveOwnTree(t);
    return !grants.ok()          ? grants.error()
           : !grants_before.ok() ? grants_before.error()
                                 : ErrnoError("status", repository_.GrantsPath());
  }
  QJsonObject pending = *grants;  // both copies approved, while the folders swap

  struct Swap {
    QString current;         // the plugin's place
    QString staged;          // the new copy's staged name
    QString backup;          // where the old copy stepped aside (empty: it did not)
    bool exchanged = false;  // in one step, so undone in one step
    bool in = false;         // the new copy is in place
  };
  std::vector<Swap> swaps;
  struct SavedMarker {
    QString path;
    QByteArray bytes;
    mode_t mode;
  };
  std::vector<SavedMarker> markers;
  bool grants_written = false;

  auto run = [&]() -> Error {
    for (const PluginInstallPlan::Item& item : plan.items) {
      const QString& id = item.manifest.id;
      const QString staged = t + "/" + id;
      const QString current = plugins + "/" + id;
      if (Error e = Fault(InstallStep::kUnpack, id)) return e;
      Result<QString> unpacked = InstallZipBytesSync(t, item.bytes);
      if (!unpacked.ok()) return unpacked.error();
      if (*unpacked != id) return Error("Dependency package identity mismatch");

      if (Error e = Fault(InstallStep::kCarryConfig, id)) return e;
      // Only an installed copy hands anything on: what a cut-short removal left has no
      // manifest, and its files are not the new copy's.
      Result<std::optional<PluginManifest>> installed = InstalledManifest(current);
      if (!installed.ok()) return installed.error();
      const QStringList carried =
          *installed ? CarriedNames(item.manifest, InstalledConfig(**installed)) : QStringList();
      for (const QString& name : carried) {
        // A name the new package uses as a folder keeps the package's layout.
        if (!IsPlainFileBelow(current, name) || !IsPlainFileBelow(staged, name, true)) continue;
        struct stat st {};
        if (::lstat(Native(current + "/" + name).c_str(), &st) != 0) {
          return ErrnoError("status", current + "/" + name);
        }
        Result<QByteArray> kept = ReadPlainFile(current, name, kMaxCarriedFileBytes);
        if (!kept.ok()) return kept.error();
        const QString target = staged + "/" + name;
        if (::unlink(Native(target).c_str()) != 0 && errno != ENOENT) {
          return ErrnoError("remove", target);
        }
        // The user's file as it was, without set-id bits.
        if (Error e = WriteNewFile(staged, name, *kept, st.st_mode & 0777)) return e;
      }
      if (Error e = Fault(InstallStep::kCarryDisabled, id)) return e;
      if (*installed && IsPlainFileBelow(current, kDisabledFile)) {
        Result<QByteArray> disabled = ReadPlainFile(current, kDisabledFile, kMaxMarkerBytes);
        if (!disabled.ok()) return disabled.error();
        if (Error e = WriteNewFile(staged, kDisabledFile, *disabled, 0644)) return e;
      }
      if (Error e = Fault(InstallStep::kDigest, id)) return e;
      Result<std::string> digest = PluginRepository::Digest(staged, item.manifest);
      if (!digest.ok()) return digest.error();
      auto granted = plan.permissions.find(id);
      QJsonObject entry{{"digest", QString::fromStdString(*digest)},
                        {"permissions", QJsonArray::fromStringList(granted != plan.permissions.end()
                                                                       ? granted->second
                                                                       : QStringList())}};
      QJsonObject both = entry;
      both.insert(padwire::plugin::kPreviousApprovalKey, PreviousApproval(grants->value(id)));
      pending.insert(id, both);
      grants->insert(id, entry);
    }
    if (Error e = Fault(InstallStep::kWritePending, QString())) return e;
    grants_written = true;
    if (Error e = repository_.WriteGrants(pending)) return e;
    for (const PluginInstallPlan::Item& item : plan.items) {
      const QString& id = item.manifest.id;
      const QString staged = t + "/" + id;
      const QString current = plugins + "/" + id;
      if (Error e = Fault(InstallStep::kBackup, id)) return e;
      const bool replacing = Exists(current);
      if (Error e = Fault(InstallStep::kInstall, id)) return e;
      // One rename swaps the copies where the file system can: the plugin is never
      // missing. Elsewhere the old copy steps aside first; a crash between the two renames
      // leaves its backup, which the next start puts back.
      Swap& swap = swaps.emplace_back(Swap{current, staged, QString()});
      if (replacing && Exchange(staged, current)) {
        swap.exchanged = swap.in = true;
        continue;
      }
      if (replacing) {
        if (Error e = Rename(current, t + "/" + kBackupPrefix + id)) return e;
        swap.backup = t + "/" + kBackupPrefix + id;
      }
      if (Error e = Rename(staged, current)) return e;
      swap.in = true;
    }
    for (const PluginInstallPlan::Item& item : plan.items) {
      const QString marker = plugins + "/" + kRemovedMarkerPrefix + item.manifest.id;
      if (Error e = Fault(InstallStep::kClearMarker, item.manifest.id)) return e;
      struct stat st {};
      if (::lstat(Native(marker).c_str(), &st) != 0) continue;
      Result<std::string> bytes = padwire::ReadFile(Native(marker), kMaxMarkerBytes, true);
      if (!bytes.ok()) return bytes.error();
      markers.push_back({marker, QByteArray::fromStdString(*bytes), st.st_mode & 07777});
      if (::unlink(Native(marker).c_str()) != 0) {
        markers.pop_back();
        return ErrnoError("remove", marker);
      }
    }
    if (Error e = Fault(InstallStep::kWriteGrants, QString())) return e;
    if (Error e = repository_.WriteGrants(*grants)) return e;
    return Fault(InstallStep::kRemoveStage, QString());
  };

  Error failure = run();
  if (failure) {
    // Paths in the stage read as the package's own ("com.a/run"): the stage is no place
    // of the user's.
    std::string text = failure.message();
    const std::string stage_prefix = Native(t) + "/";
    for (size_t at; (at = text.find(stage_prefix)) != std::string::npos;) {
      text.erase(at, stage_prefix.size());
    }
    if (text != failure.message()) failure = Error(text);
  }
  if (!failure) {
    RemoveOwnTree(t);  // what is left is only old copies; the next start removes a stale stage
    return Error();
  }
  Error undo;
  for (auto it = swaps.rbegin(); it != swaps.rend() && !undo; ++it) {
    if (it->exchanged) {
      if (!Exchange(it->staged, it->current)) undo = ErrnoError("rename", it->current);
      continue;
    }
    // The new copy leaves in one rename, into the stage that is removed below.
    if (it->in) undo = Rename(it->current, it->staged);
    if (!undo && !it->backup.isEmpty()) undo = Rename(it->backup, it->current);
  }
  for (const SavedMarker& marker : markers) {
    if (undo) break;
    padwire::AtomicWriteOptions options;
    options.mode = marker.mode;
    undo = padwire::WriteFileAtomic(Native(marker.path), marker.bytes.toStdString(), options);
  }
  if (grants_written && !undo) {
    if (*grants_before) {
      padwire::AtomicWriteOptions options;
      options.mode = grants_st.st_mode & 07777;
      undo = padwire::WriteFileAtomic(grants_path, **grants_before, options);
    } else if (::unlink(grants_path.c_str()) != 0 && errno != ENOENT) {
      undo = ErrnoError("remove", repository_.GrantsPath());
    }
  }
  // An undo cut short may leave a plugin's only copy in the stage (its backup): the stage
  // stays, and the next start puts the backup back.
  if (!undo) RemoveOwnTree(t);
  return undo ? undo : failure;
}

Error PluginInstaller::RecoverInterruptedInstall(QStringList* named) const {
  if (Error e = repository_.CheckFolder()) return e;
  const QString plugins = QDir::cleanPath(repository_.plugins_dir());
  QDir support(SupportDir());
  Error first;
  auto note = [&first](Error e) {
    if (e && !first) first = std::move(e);
  };
  const auto folders = QDir::Dirs | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot;
  for (const QString& name :
       support.entryList({QString(kStagePrefix) + "*", QString(kCheckPrefix) + "*"}, folders)) {
    const QString stage = support.filePath(name);
    bool kept_copy = false;
    if (name.startsWith(kStagePrefix)) {
      for (const QString& entry : QDir(stage).entryList(folders)) {
        const std::optional<QString> id = BackupId(stage, entry);
        // A backup without its plugin folder is the only copy left of that plugin.
        if (!id || !IsSafePluginId(*id) || Exists(plugins + "/" + *id)) continue;
        if (Error e = Rename(stage + "/" + entry, plugins + "/" + *id)) {
          note(std::move(e));
          kept_copy = true;
        }
      }
    }
    // A backup that could not go back keeps its stage for the next start.
    if (!kept_copy) repository_.DropLeftover(stage, named);
  }
  note(repository_.RemoveLeftovers(named));
  note(SettlePendingApprovals());
  return first;
}

bool PluginInstaller::BackupWaits(const QString& id) const {
  QDir support(SupportDir());
  const auto folders = QDir::Dirs | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot;
  for (const QString& name : support.entryList({QString(kStagePrefix) + "*"}, folders)) {
    const QString stage = support.filePath(name);
    for (const QString& entry : QDir(stage).entryList(folders)) {
      if (BackupId(stage, entry) == id) return true;
    }
  }
  return false;
}

Error PluginInstaller::SettlePendingApprovals() const {
  const QString plugins = QDir::cleanPath(repository_.plugins_dir());
  Result<QJsonObject> grants = repository_.ReadGrants();
  if (!grants.ok()) return grants.error();
  bool changed = false;
  Error failed;  // the approvals are settled all the same
  for (const QString& id : grants->keys()) {
    QJsonObject entry = grants->value(id).toObject();
    if (!entry.contains(padwire::plugin::kPreviousApprovalKey)) continue;
    changed = true;
    const QJsonValue previous = entry.take(padwire::plugin::kPreviousApprovalKey);
    const QString folder = plugins + "/" + id;
    Result<std::optional<PluginManifest>> manifest =
        IsSafePluginId(id) ? InstalledManifest(folder) : Error("not a plugin id");
    Result<std::string> digest = manifest.ok() && *manifest && (*manifest)->id == id
                                     ? PluginRepository::Digest(folder, **manifest)
                                     : Result<std::string>(Error("no installed copy"));
    if (digest.ok() && entry.value("digest").toString().toStdString() == *digest) {
      // The new copy is in place: the commit got past its swap, and its removal marker
      // was to go as well.
      grants->insert(id, entry);
      const QString marker = plugins + "/" + kRemovedMarkerPrefix + id;
      if (::unlink(Native(marker).c_str()) != 0 && errno != ENOENT && !failed) {
        failed = ErrnoError("remove", marker);
      }
    } else if (previous.isObject()) {
      grants->insert(id, previous);
    } else {
      grants->remove(id);
    }
  }
  if (Error e = changed ? repository_.WriteGrants(*grants) : Error()) return e;
  return failed;
}

Error PluginInstaller::SyncBundledPackages(QStringList* named) const {
  const QString plugins = QDir::cleanPath(repository_.plugins_dir());
  if (Error e = repository_.EnsureFolder()) return e;
  // What recovery could not do does not hold up the shipped plugins' updates.
  const Error recovery = RecoverInterruptedInstall(named);
  std::vector<std::pair<QString, QByteArray>> shipped;
  for (const char* id : kBundledPluginIds) {
    Result<QByteArray> bytes = assets_(*BundledAssetFor(id));
    if (!bytes.ok()) return bytes.error();
    shipped.emplace_back(id, std::move(*bytes));
  }
  const Downloader from_shipped = [&shipped](const QString& id) -> Result<QByteArray> {
    for (const auto& [shipped_id, bytes] : shipped) {
      if (shipped_id == id) return bytes;
    }
    return Error("Bundled dependency unavailable: " + id.toStdString());
  };
  auto removed = [&plugins](const QString& id) {
    return Exists(plugins + "/" + kRemovedMarkerPrefix + id);
  };
  for (const auto& [id, bytes] : shipped) {
    if (removed(id)) continue;
    // Its old copy waits to be put back: a new one in its place would leave it nowhere.
    if (!Exists(plugins + "/" + id) && BackupWaits(id)) continue;
    PluginValidationResult validation = ValidatePackageBytes(bytes);
    if (!validation.ok || !validation.manifest || !validation.manifest->builtin ||
        validation.manifest->id != id) {
      return Error("Invalid bundled plugin: " + id.toStdString());
    }
    const PluginManifest& manifest = *validation.manifest;
    const QString folder = plugins + "/" + id;

    Result<QString> check = MakeTempFolder(SupportDir(), kCheckPrefix);
    if (!check.ok()) return check.error();
    Result<QString> unpacked = InstallZipBytesSync(*check, bytes);
    bool current = false;
    if (unpacked.ok() && Exists(folder)) {
      Result<std::string> installed_digest = PluginRepository::Digest(folder, manifest);
      Result<std::string> shipped_digest = PluginRepository::Digest(*check + "/" + id, manifest);
      current =
          installed_digest.ok() && shipped_digest.ok() && *installed_digest == *shipped_digest;
    }
    repository_.DropLeftover(*check, named);
    if (!unpacked.ok()) return unpacked.error();

    Result<QJsonObject> grants = repository_.ReadGrants();
    if (!grants.ok()) return grants.error();
    // The user revoked it (no approval, turned off): approving it again here would undo
    // that choice behind their back.
    if (Exists(folder) && !grants->contains(id) && Exists(folder + "/" + kDisabledFile)) continue;
    if (current && repository_.IsApproved(folder, manifest, *grants)) continue;

    Result<PluginInstallPlan> plan = PrepareInstall(bytes, from_shipped);
    if (!plan.ok()) return plan.error();
    for (const PluginInstallPlan::Item& item : plan->items) {
      if (removed(item.manifest.id)) {
        return Error("A bundled dependency was removed; reinstall it explicitly");
      }
    }
    for (const PluginInstallPlan::Item& item : plan->items) {
      if (!item.manifest.builtin) {
        return Error("Bundled updates cannot auto-approve community dependencies");
      }
    }
    if (Error e = CommitInstall(*plan)) return e;
  }
  return recovery;
}

}  // namespace kavora
