/*
 * Keeps the plugins folder on disk: lists what is installed, switches plugins on and off, deletes
 * them, and clears up after interrupted deletes. The state is in files, not in the object: an
 * approvals file, a marker in a disabled plugin's folder and a removal marker for a deleted
 * bundled one. Listing loads the approvals up front and hands them to ReadPluginSync, where
 * IsApproved checks them against a digest of the plugin's folder. A delete renames the folder out
 * first and removes it after; RemoveLeftovers, run later, takes up what stayed behind.
 */
#include "app/plugins/plugin_repository.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMimeDatabase>
#include <QPromise>
#include <QThreadPool>
#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/private_folder.h"
#include "app/plugins/capability_plugins.h"
#include "firmware/base/atomic_file.h"
#include "firmware/plugin/digest.h"
#include "firmware/plugin/manifest.h"

namespace kavora {
namespace {

using padwire::Error;

constexpr size_t kMaxRuntimeErrorBytes = 1u << 20;
constexpr size_t kMaxGrantsBytes = 16u << 20;

// `fn` runs on a pool thread, maybe after the caller has returned, so it must own its data; the
// callers here capture copies. QPromise can be moved but not copied, and the shared pointer keeps
// the task copyable for the pool.
template <typename T, typename Fn>
QFuture<T> RunInBackground(Fn fn) {
  auto promise = std::make_shared<QPromise<T>>();
  QFuture<T> future = promise->future();
  promise->start();
  QThreadPool::globalInstance()->start([promise, fn = std::move(fn)]() mutable {
    promise->addResult(fn());
    promise->finish();
  });
  return future;
}

std::string Native(const QString& path) { return QFile::encodeName(path).toStdString(); }

bool IsRegularFile(const QString& path) {
  struct stat st {};
  return ::lstat(Native(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// By lstat, so a link whose target is gone still counts as present: what matters is the entry
// itself, not what it leads to.
bool PathExists(const QString& path) {
  struct stat st {};
  return ::lstat(Native(path).c_str(), &st) == 0;
}

// A regular file (never a link or a FIFO) read whole, as UTF-8.
padwire::Result<QString> ReadText(const QString& path, size_t max_bytes) {
  // Checked before the open, since opening a FIFO could wait for a writer without end; no_follow
  // is for a link put there between this check and the read.
  if (!IsRegularFile(path)) return Error("not a regular file: " + Native(path));
  auto data = padwire::ReadFile(Native(path), max_bytes, /*no_follow=*/true);
  if (!data.ok()) return data.error();
  QByteArray raw = QByteArray::fromStdString(*data);
  // Decoding replaces bad bytes with U+FFFD instead of failing, so the text is encoded again and
  // compared: a lone FF comes back as EF BF BD and is refused.
  QString text = QString::fromUtf8(raw);
  if (text.toUtf8() != raw) return Error("not UTF-8 text: " + Native(path));
  return text;
}

QStringList StringList(const QJsonValue& value) {
  QStringList out;
  for (const auto& v : value.toArray()) out << v.toString();
  return out;
}

// The configuration file opens in a text viewer or editor, never as a program or a
// launcher that xdg-open would run.
bool IsPlainText(const QString& path) {
  struct stat st {};
  if (::stat(Native(path).c_str(), &st) != 0 || (st.st_mode & 0111) != 0) return false;
  // By the type's own name: JSON descends from JavaScript, and so from "executable".
  const QString type = QMimeDatabase().mimeTypeForFile(path).name();
  // These are text formats filed outside "text/". A desktop launcher is application/x-desktop, in
  // neither group, and is refused.
  static const QStringList kTextTypes = {"application/json", "application/xml", "application/toml",
                                         "application/x-yaml", "application/yaml"};
  return type.startsWith(QLatin1String("text/")) || kTextTypes.contains(type);
}

// Reads errno, so it has to be called before anything else that could change it.
Error ErrnoError(const char* step, const std::string& path) {
  return Error::Format("%s %s: %s", step, path.c_str(), padwire::ErrnoText(errno).c_str());
}

// Goes on after a failure to remove as much as it can, and `first` keeps the earliest error. An
// entry that is already gone is a success. A link is removed itself and its target stays.
void RemoveOwnEntry(const std::string& path, Error& first) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT && !first) first = ErrnoError("status", path);
    return;
  }
  const bool folder = S_ISDIR(st.st_mode);
  // Deleting entries needs write and search permission on their folder, so 0555 becomes 0755
  // before the listing.
  if (folder) {
    // Ours to remove: a folder a plugin made read-only is opened up first.
    if ((st.st_mode & S_IRWXU) != S_IRWXU) ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
    // The names are collected and the folder closed before going down: deleting does not disturb
    // the reading, and a deep tree does not hold one descriptor open per level.
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
      while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(dir);
    } else if (!first) {
      first = ErrnoError("open", path);
    }
    for (const std::string& name : names) RemoveOwnEntry(path + "/" + name, first);
  }
  if (StoreFiles().remove(path, folder) != 0 && errno != ENOENT && !first) {
    first = ErrnoError("remove", path);
  }
}

}  // namespace

// One table for the whole process, handed out by reference: replacing an entry changes what later
// calls through it do. A replacement has to fail as the system calls do, non-zero with errno set,
// since the callers test for ENOENT and report errno.
StoreFileOps& StoreFiles() {
  static StoreFileOps ops{[](const std::string& path, bool folder) {
                            return folder ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
                          },
                          [](const std::string& from, const std::string& to) {
                            return ::rename(from.c_str(), to.c_str());
                          },
                          [](const std::string& a, const std::string& b) {
                            return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(),
                                               RENAME_EXCHANGE);
                          }};
  return ops;
}

Error RemoveOwnTree(const QString& path) {
  Error first;
  RemoveOwnEntry(Native(path), first);
  return first;
}

PluginRepository::PluginRepository(QString plugins_dir, FileOpener opener)
    : plugins_dir_(std::move(plugins_dir)), opener_(std::move(opener)) {}

Error PluginRepository::CheckFolder() const {
  QString problem;
  // A trailing slash has to go before the parent is taken: the path of "/a/plugins/" would be
  // "/a/plugins" itself, not "/a".
  const QString dir = QDir::cleanPath(plugins_dir_);
  if (plugins_dir_.isEmpty()) {
    problem = QStringLiteral("its location is unknown");
  } else if (!QDir::isAbsolutePath(dir)) {
    problem = QStringLiteral("it is not an absolute path");
  } else {
    // The approvals file and the staging folders live in the support folder beside it.
    const QString support = QFileInfo(dir).path();
    problem = PrivateFolderProblem(support, QStringLiteral("its folder ") + support);
    if (problem.isEmpty()) problem = PrivateFolderProblem(dir, QStringLiteral("it"), true);
  }
  if (problem.isEmpty()) return Error();
  return Error(UnusableFolderText(QStringLiteral("plugins"), plugins_dir_, problem).toStdString());
}

Error PluginRepository::EnsureFolder() const {
  if (Error e = CheckFolder()) return e;
  const QString problem = MakePrivateFolder(QDir::cleanPath(plugins_dir_));
  if (problem.isEmpty()) return Error();
  return Error(UnusableFolderText(QStringLiteral("plugins"), plugins_dir_, problem).toStdString());
}

QString PluginRepository::GrantsPath() const {
  return QString::fromStdString(padwire::plugin::ApprovalPath(Native(plugins_dir_)));
}

QFuture<padwire::Result<PluginValidationResult>> PluginRepository::ValidateDeckPlugin(
    const QString& path) const {
  return RunInBackground<padwire::Result<PluginValidationResult>>(
      [path] { return ValidatePackageFile(path); });
}

QFuture<PluginValidationResult> PluginRepository::ValidateDeckPluginBytes(
    const QByteArray& bytes) const {
  // A deep copy: a QByteArray made over raw data shares the caller's buffer, which may be gone by
  // the time the task runs.
  QByteArray copy(bytes.constData(), bytes.size());
  return RunInBackground<PluginValidationResult>(
      [copy = std::move(copy)] { return ValidatePackageBytes(copy); });
}

padwire::Result<QJsonObject> PluginRepository::ReadGrants() const {
  if (Error e = CheckFolder()) return e;
  const QString path = GrantsPath();
  // No file means nothing has been approved yet, which is an empty object; a file that is there
  // but unreadable or malformed is an error.
  if (!PathExists(path)) return QJsonObject();
  auto data = padwire::ReadFile(Native(path), kMaxGrantsBytes);
  if (!data.ok()) return data.error();
  QJsonParseError error{};
  QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(*data), &error);
  if (error.error != QJsonParseError::NoError) {
    return Error("invalid approvals file: " + error.errorString().toStdString());
  }
  if (!doc.isObject()) return Error("invalid approvals file: not a JSON object");
  return doc.object();
}

// Replaces the whole file, so `grants` must hold each entry that is to stay, not only the changed
// one.
Error PluginRepository::WriteGrants(const QJsonObject& grants) const {
  if (Error e = CheckFolder()) return e;
  // Through a temporary file: a torn approvals file would stop every plugin from loading.
  QByteArray json = QJsonDocument(grants).toJson(QJsonDocument::Compact);
  return padwire::WriteFileAtomic(Native(GrantsPath()), json.toStdString());
}

// Returns the raw JSON of ReadGrants; the library's reading serves only as a test.
padwire::Result<QJsonObject> PluginRepository::ReadGrantsAsLibrary() const {
  auto grants = ReadGrants();
  if (!grants.ok()) return grants;
  // The library refuses the whole file when one entry is malformed; then nothing is
  // approved for it, and nothing may look approved here either.
  auto library = padwire::plugin::ReadApprovals(Native(plugins_dir_));
  if (!library.ok()) return library.error();
  return grants;
}

padwire::Result<std::string> PluginRepository::Digest(const QString& folder,
                                                      const PluginManifest& manifest) {
  std::vector<std::string> files;
  for (const auto& f : manifest.files) files.push_back(f.toStdString());
  return padwire::plugin::PackageDigest(Native(folder), manifest.entrypoint.toStdString(),
                                        manifest.config.value_or(QString()).toStdString(), files);
}

// No value means this digest is not approved; an empty list means it is, with no permissions. An
// entry can carry two approvals, its own and a previous one, each with its digest and permissions.
// With A granting "x" and previous B granting nothing, an approved digest B gets the empty list
// and not A's.
std::optional<QStringList> PluginRepository::ApprovedPermissions(const QJsonValue& entry,
                                                                 const std::string& digest) {
  // The library's own reading of an entry, so that both sides approve the same copies.
  const QJsonObject object = entry.toObject();
  if (!entry.isObject() || !object.value("digest").isString()) return std::nullopt;
  padwire::plugin::Approval approval;
  approval.digest = object.value("digest").toString().toStdString();
  const QJsonValue previous = object.value(padwire::plugin::kPreviousApprovalKey);
  if (previous.isObject() && previous.toObject().value("digest").isString()) {
    approval.previous_digest = previous.toObject().value("digest").toString().toStdString();
  }
  // The library decides whether the digest counts; what follows only picks the object that holds
  // its permissions.
  if (!approval.PermissionsFor(digest)) return std::nullopt;
  const QJsonObject& granted = digest == approval.digest ? object : previous.toObject();
  return StringList(granted.value("permissions"));
}

// Approval belongs to a digest, not to the id alone: it is computed from the folder at each call,
// so a copy with another digest is not approved. A failed read or digest counts as not approved.
// Callers with the approvals at hand pass them; otherwise they are read here.
bool PluginRepository::IsApproved(const QString& folder, const PluginManifest& manifest,
                                  const std::optional<QJsonObject>& grants) const {
  QJsonObject approvals;
  if (grants) {
    approvals = *grants;
  } else {
    auto read = ReadGrantsAsLibrary();
    if (!read.ok()) return false;
    approvals = *read;
  }
  const QJsonValue entry = approvals.value(manifest.id);
  if (!entry.isObject()) return false;
  auto digest = Digest(folder, manifest);
  return digest.ok() && ApprovedPermissions(entry, *digest).has_value();
}

// No value leaves the plugin out of the list: its manifest cannot be read or parsed, or lacks an
// id or entrypoint, or its runtime error file is there but cannot be read.
std::optional<InstalledPlugin> PluginRepository::ReadPluginSync(const QString& folder,
                                                                const QJsonObject& grants) const {
  auto text = padwire::plugin::ReadManifestText(Native(folder));
  if (!text.ok()) return std::nullopt;
  auto json = ParseManifestJson(QByteArray::fromStdString(*text));
  if (!json.ok()) return std::nullopt;
  auto parsed = ParseManifestMap(*json);
  if (!parsed.ok() || !*parsed) return std::nullopt;
  const PluginManifest& m = **parsed;

  InstalledPlugin p;
  p.id = m.id;
  p.name = m.name;
  p.version = m.version;
  p.mode = m.mode;
  // The manifest's word is not enough; the id must also be a bundled one.
  p.builtin = m.builtin && IsBundled(m.id);
  p.permissions = m.permissions;
  p.api_version = m.api_version;
  p.dependencies = m.dependencies;
  p.capabilities = m.capabilities;
  p.path = folder;
  p.enabled = !PathExists(folder + "/" + kDisabledFile);
  p.entrypoint_exists = QFileInfo::exists(
      QDir::isAbsolutePath(m.entrypoint) ? m.entrypoint : folder + "/" + m.entrypoint);
  // No digest is compared here, so this can be filled while `approved` is false.
  p.approved_permissions =
      StringList(grants.value(QFileInfo(folder).fileName()).toObject().value("permissions"));
  p.approved = IsApproved(folder, m, grants);
  const QString runtime_error = folder + "/" + kRuntimeErrorFile;
  if (PathExists(runtime_error)) {
    auto error_text = ReadText(runtime_error, kMaxRuntimeErrorBytes);
    if (!error_text.ok()) return std::nullopt;
    p.runtime_error = *error_text;
  }
  if (m.config) {
    // Only the last segment counts: "./conf/app.toml" is looked for as "app.toml" directly in the
    // plugin's folder, where OpenConfigFile requires it to be.
    const QString config = folder + "/" + StripDotSlash(*m.config).section(u'/', -1);
    if (QFileInfo::exists(config)) p.config_path = config;
  }
  return p;
}

std::vector<InstalledPlugin> PluginRepository::ListInstalledSync() const {
  std::vector<InstalledPlugin> out;
  if (CheckFolder()) return out;
  QDir dir(plugins_dir_);
  if (!dir.exists()) return out;
  auto grants = ReadGrantsAsLibrary();
  // Unreadable approvals become an empty object, not a missing one: the plugins are still listed,
  // all unapproved, and IsApproved does not read the file again for each.
  const QJsonObject approvals = grants.ok() ? *grants : QJsonObject();
  // Links are not followed, as the library does not follow them either.
  const QStringList names =
      dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
  for (const QString& name : names) {
    if (auto plugin = ReadPluginSync(dir.filePath(name), approvals)) {
      out.push_back(std::move(*plugin));
    }
  }
  // Bundled ones first, then by name without regard to case: a bundled "Zed" comes before "alpha"
  // and "Beta". Equal names keep the order of the directory listing.
  std::stable_sort(out.begin(), out.end(), [](const InstalledPlugin& a, const InstalledPlugin& b) {
    if (a.builtin != b.builtin) return a.builtin;
    return a.name.toLower() < b.name.toLower();
  });
  return out;
}

QFuture<std::vector<InstalledPlugin>> PluginRepository::ListInstalled() const {
  // The task works on its own copy, so this object may be gone before it ends.
  PluginRepository copy = *this;
  return RunInBackground<std::vector<InstalledPlugin>>(
      [copy = std::move(copy)] { return copy.ListInstalledSync(); });
}

Error PluginRepository::WriteDisabled(const QString& folder, const char* text) {
  // Replaces a planted link rather than writing through it.
  return padwire::WriteFileAtomic(Native(folder + "/" + kDisabledFile), text);
}

Error PluginRepository::SetEnabled(const InstalledPlugin& plugin, bool enabled) const {
  if (Error e = CheckFolder()) return e;
  if (enabled && !plugin.approved) {
    return Error("Approve required permissions before enabling this plugin");
  }
  // Dependents go first: if that fails, the error is returned and this plugin is not disabled
  // either.
  if (!enabled) {
    if (Error e = CapabilityPlugins(*this).DisableDependents(plugin.id)) return e;
    return WriteDisabled(plugin.path, kDisabledText);
  }
  const std::string marker = Native(plugin.path + "/" + kDisabledFile);
  // Being enabled is the absence of the marker, so one that is already missing is a success.
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    return Error::Format("remove %s: %s", marker.c_str(), padwire::ErrnoText(errno).c_str());
  }
  return Error();
}

// The order limits what a failure leaves: dependents are disabled and the approval revoked first,
// then comes the removal marker, then the rename, which is the moment the plugin is gone. An error
// up to the rename leaves the folder in place, and the delete can be run again.
Error PluginRepository::DeletePlugin(const InstalledPlugin& plugin) const {
  if (Error e = CheckFolder()) return e;
  auto reached = [this](DeleteStep step) {
    if (delete_hook_) delete_hook_(step);
  };
  const CapabilityPlugins capability_plugins(*this);
  reached(DeleteStep::kRevoke);
  if (Error e = capability_plugins.DisableDependents(plugin.id)) return e;
  if (Error e = capability_plugins.Revoke(plugin)) return e;
  reached(DeleteStep::kMarker);
  if (plugin.builtin || IsBundled(plugin.id)) {
    const QString marker = plugins_dir_ + "/" + kRemovedMarkerPrefix + plugin.id;
    if (Error e = padwire::WriteFileAtomic(Native(marker), kRemovedText)) return e;
  }
  // Only a folder directly inside the plugins folder is ever removed.
  if (QDir::cleanPath(QFileInfo(plugin.path).absolutePath()) !=
      QDir::cleanPath(QFileInfo(plugins_dir_).absoluteFilePath())) {
    return Error("plugin folder is outside the plugins folder: " + Native(plugin.path));
  }
  if (!PathExists(plugin.path)) return Error();
  reached(DeleteStep::kMoveOut);
  padwire::Result<QString> moved = MoveOut(plugin.path);
  if (!moved.ok()) return moved.error();
  reached(DeleteStep::kRemove);
  // The plugin is gone: what cannot be removed of it is no failure of the delete, and the
  // next start tries again.
  if (Error e = RemoveOwnTree(*moved)) {
    qWarning().noquote() << "[plugins] Deleted" << plugin.id << "but" << e.message().c_str();
  }
  return Error();
}

QString PluginRepository::SupportDir() const {
  return QFileInfo(QDir::cleanPath(plugins_dir_)).path();
}

padwire::Result<QString> PluginRepository::MoveOut(const QString& folder) const {
  // Out of the plugins folder in one rename first: a crash while the files go leaves no
  // part of the plugin behind for the library or for a later install of it.
  std::string trash = Native(SupportDir() + "/" + kDeletePrefix + "XXXXXX");
  // mkdtemp writes the unique ending into the string itself, so `trash` names the real folder
  // afterwards, and creates it for the owner only.
  if (::mkdtemp(trash.data()) == nullptr) return ErrnoError("create folder", trash);
  // The plugin keeps its own name inside: "foo" moves to T/foo, and T is what the caller gets, so
  // removing the result takes both.
  const std::string moved = trash + "/" + Native(QFileInfo(folder).fileName());
  if (StoreFiles().rename(Native(folder), moved) != 0) {
    // Built before the rmdir, which could overwrite errno.
    Error error = ErrnoError("rename", Native(folder));
    ::rmdir(trash.c_str());
    return error;
  }
  return QFile::decodeName(trash.c_str());
}

// Tries to delete, and moves what resists into a new folder with the leftover prefix. `named` gets
// the place where it ended up, and may be null.
void PluginRepository::DropLeftover(const QString& path, QStringList* named) const {
  const Error error = RemoveOwnTree(path);
  if (!error) return;
  // Set aside under a name that later starts remove quietly, so it is named once.
  QString kept = path;
  std::string aside = Native(SupportDir() + "/" + kLeftoverPrefix + "XXXXXX");
  if (::mkdtemp(aside.data()) != nullptr) {
    const QString target = QFile::decodeName(aside.c_str()) + "/" + QFileInfo(path).fileName();
    if (StoreFiles().rename(Native(path), Native(target)) == 0) {
      kept = target;
    } else {
      ::rmdir(aside.c_str());
    }
  }
  qWarning().noquote() << "[plugins] Skipped a leftover that cannot be removed (" +
                              QString::fromStdString(error.message()) + "); it is kept at"
                       << kept;
  if (named) named->append(kept);
}

// Only an unusable plugins folder is an error; a leftover that cannot be removed is logged and
// passed over, so one bad entry does not keep the rest from being cleared.
Error PluginRepository::RemoveLeftovers(QStringList* named) const {
  if (Error e = CheckFolder()) return e;
  const QString plugins = QDir::cleanPath(plugins_dir_);
  QDir support(SupportDir());
  const auto folders = QDir::Dirs | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot;
  // Comes before the delete folders below, since DropLeftover may make new folders with this
  // prefix, which would otherwise be tried a second time in the same run.
  for (const QString& name : support.entryList({QString(kLeftoverPrefix) + "*"}, folders)) {
    // Named already when it was set aside.
    if (Error e = RemoveOwnTree(support.filePath(name))) {
      qDebug().noquote() << "[plugins] Still cannot remove:" << e.message().c_str();
    }
  }
  for (const QString& name : support.entryList({QString(kDeletePrefix) + "*"}, folders)) {
    DropLeftover(support.filePath(name), named);
  }
  QDir dir(plugins);
  // What an earlier version's interrupted delete left: the plugin's ".disabled" and some of
  // its files, but no manifest. No plugin, so it goes as a delete does.
  for (const QString& name : dir.entryList(folders)) {
    const QString folder = dir.filePath(name);
    // Both signs are needed: a disabled plugin still has its manifest, and a folder without either
    // may be something else and stays.
    if (!PathExists(folder + "/" + kDisabledFile) || PathExists(folder + "/" + kManifestFileName)) {
      continue;
    }
    qWarning().noquote() << "[plugins] Removing" << folder
                         << "(what an interrupted delete left: no manifest)";
    padwire::Result<QString> moved = MoveOut(folder);
    if (moved.ok()) {
      DropLeftover(*moved, named);
    } else {
      qWarning().noquote() << "[plugins] Cannot move it out:" << moved.error().message().c_str();
      if (named) named->append(folder);
    }
  }
  // The temporary files of the replacing writes: the approvals file, the removal markers
  // and each plugin's ".disabled". Links are removed as they are, never followed.
  QStringList temporaries{GrantsPath() + kTempSuffix};
  for (const QString& name : dir.entryList({QString(kRemovedMarkerPrefix) + "*" + kTempSuffix},
                                           QDir::Files | QDir::Hidden | QDir::System)) {
    temporaries << dir.filePath(name);
  }
  // Read again, since the loop above may have moved folders out. The paths are added without a
  // look at the disk; ENOENT below passes the missing ones.
  for (const QString& name : dir.entryList(folders)) {
    temporaries << dir.filePath(name) + "/" + kDisabledFile + kTempSuffix;
  }
  for (const QString& path : temporaries) {
    if (StoreFiles().remove(Native(path), false) != 0 && errno != ENOENT) {
      qWarning().noquote() << "[plugins] Skipped a leftover that cannot be removed:"
                           << ErrnoError("remove", Native(path)).message().c_str();
      if (named) named->append(path);
    }
  }
  return Error();
}

Error PluginRepository::OpenConfigFile(const InstalledPlugin& plugin) const {
  if (Error e = CheckFolder()) return e;
  if (!plugin.HasConfig()) return Error("Plugin has no config file");
  const QString& path = *plugin.config_path;
  if (!PathExists(path)) return Error("Config file missing: " + path.toStdString());
  // Only a regular file that really lies in the plugin's folder, opened as text.
  const QFileInfo info(path);
  // canonicalPath is the parent folder with links resolved, so the file must lie directly in the
  // plugin's folder; one in a subfolder is refused.
  if (!IsRegularFile(path) || info.canonicalPath() != QFileInfo(plugin.path).canonicalFilePath()) {
    return Error("Config file is not a regular file in the plugin folder: " + path.toStdString());
  }
  if (!IsPlainText(path)) return Error("Config file is not a text file: " + path.toStdString());
  return opener_(path);
}

Error PluginRepository::OpenPluginsFolder() const {
  // Creates the folder if need be, so that there is one to open.
  if (Error e = EnsureFolder()) return e;
  return opener_(plugins_dir_);
}

}  // namespace kavora
