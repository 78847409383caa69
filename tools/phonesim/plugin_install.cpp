/*
 * Installs a plugin from a zip package or from loose files, and records digests and permissions as
 * approvals. Both install routes check the manifest first, because its id and paths are joined to
 * folder names later. They then fill a staging folder inside the plugins folder, and Commit moves
 * it under the plugin id and computes the digest. If filling or committing fails, the staging
 * folder is deleted before the error is returned. ApprovePlugins is a separate step that takes the
 * InstalledPlugin values from an install, so installing alone approves nothing.
 */
#include "tools/phonesim/plugin_install.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "firmware/base/atomic_file.h"
#include "firmware/plugin/digest.h"
#include "firmware/plugin/manifest.h"

namespace padwire::phonesim {
namespace {

namespace fs = std::filesystem;

// zip_discard frees the archive without writing anything back. zip_close would try to commit
// changes, and when it fails the handle stays open.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Must run before StagingFolder, CopyInto and Commit, which join the id, entrypoint and file names
// to folder paths without checking them again. The first bad value ends the check.
Result<plugin::Manifest> CheckedManifest(const std::string& text) {
  Result<plugin::Manifest> m = plugin::ParseManifest(text);
  if (!m.ok()) return Error::Wrap("manifest.json", m.error());
  if (!plugin::IsValidPluginId(m->id)) return Error("manifest.json: invalid plugin id: " + m->id);
  if (m->entrypoint.empty() || !plugin::IsSafePackagePath(m->entrypoint)) {
    return Error("manifest.json: invalid entrypoint: " + m->entrypoint);
  }
  for (const std::string& f : m->files) {
    if (!plugin::IsSafePackagePath(f)) return Error("manifest.json: invalid file path: " + f);
  }
  return m;
}

// Only the last path component is compared with the configuration file, so a config of
// "conf/a.json" matches any entry named "a.json". The manifest is compared by its whole relative
// path.
bool Executable(const std::string& rel, const plugin::Manifest& m) {
  if (rel == plugin::kManifestFileName) return false;
  return m.config.empty() || fs::path(rel).filename() != fs::path(m.config).filename();
}

// A fresh private folder inside the plugins folder; renamed into place when complete so
// a failed install never leaves a half-written plugin under its id.
Result<std::string> StagingFolder(const std::string& plugins_dir, const std::string& id) {
  if (Error err = MakeDirs(plugins_dir)) return Error::Wrap("plugins folder", err);
  // The id becomes part of this path, so it must have passed IsValidPluginId. For the id "clock"
  // the folder is named like ".install-clock-a1B2c3".
  std::string templ = (fs::path(plugins_dir) / (".install-" + id + "-XXXXXX")).string();
  // mkdtemp creates the folder with access for the owner only and overwrites the X's in place, so
  // templ holds the real name afterwards.
  if (mkdtemp(templ.data()) == nullptr) {
    return Error::Format("staging folder: %s", ErrnoText(errno).c_str());
  }
  return templ;
}

// Opens a new file below `root` at the safe relative path `rel`, never through a link.
Result<int> CreateFile(const std::string& root, const std::string& rel, bool executable) {
  fs::path path = fs::path(root) / rel;
  // Parents are created on demand, so a package need not list a folder before the files in it.
  if (Error err = MakeDirs(path.parent_path().string())) return err;
  // With O_EXCL a name that occurs twice in a package fails on its second use instead of
  // overwriting the first file. The caller owns the returned descriptor and has to close it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  executable ? 0700 : 0600);
  if (fd < 0) return Error::Format("create %s: %s", rel.c_str(), ErrnoText(errno).c_str());
  return fd;
}

// One write may take only part of the data: with n = 10 and a return of 4, data moves on by 4 and
// 6 bytes remain. Empty data succeeds at once and leaves an empty file.
Error WriteAll(int fd, const char* data, size_t n, const std::string& rel) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    // A return of 0 counts as a failure too; otherwise the loop could spin without progress.
    if (w <= 0) return Error::Format("write %s: %s", rel.c_str(), ErrnoText(errno).c_str());
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Error();
}

Error CopyInto(const std::string& from, const std::string& root, const std::string& rel,
               bool executable) {
  // The source is read completely before the target is created, so an unreadable source leaves no
  // empty file behind.
  Result<std::string> data = ReadFile(from, kMaxPackageFileBytes);
  if (!data.ok()) return Error::Wrap(from, data.error());
  Result<int> fd = CreateFile(root, rel, executable);
  if (!fd.ok()) return fd.error();
  Error err = WriteAll(*fd, data->data(), data->size(), rel);
  ::close(*fd);
  return err;
}

// Moves the staged folder to <plugins_dir>/<id> and computes the digest there.
Result<InstalledPlugin> Commit(const std::string& staging, const std::string& plugins_dir,
                               const plugin::Manifest& m) {
  fs::path entry = fs::path(staging) / m.entrypoint;
  struct stat st {};
  // lstat does not follow links, so a link or a folder at the entrypoint path is refused. This
  // comes before remove_all so that a package without its program leaves the earlier copy in
  // place.
  if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Error("package has no entrypoint file: " + m.entrypoint);
  }
  fs::path target = fs::path(plugins_dir) / m.id;
  std::error_code ec;
  // rename cannot replace a folder that has content, so the earlier copy has to go first. A target
  // that does not exist is not an error here.
  fs::remove_all(target, ec);
  if (ec) return Error("remove earlier copy: " + ec.message());
  // Staging and target share the parent plugins_dir, so this renames a folder and copies no file
  // data.
  fs::rename(staging, target, ec);
  if (ec) return Error("move plugin into place: " + ec.message());
  Result<std::string> digest =
      plugin::PackageDigest(target.string(), m.entrypoint, m.config, m.files);
  if (!digest.ok()) return Error::Wrap("package digest", digest.error());
  return InstalledPlugin{m.id, target.string(), m.entrypoint, *digest, m.permissions};
}

Result<std::string> ReadEntry(zip_t* z, zip_uint64_t index, const std::string& name,
                              size_t limit) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, index, 0, &st) != 0) return Error("stat " + name + ": " + zip_strerror(z));
  // The size must be known and within the limit before the buffer is allocated from it. A size
  // equal to the limit is accepted.
  if ((st.valid & ZIP_STAT_SIZE) == 0 || st.size > limit) return Error(name + ": too large");
  std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(z, index, 0));
  if (!f) return Error("open " + name + ": " + zip_strerror(z));
  std::string data(static_cast<size_t>(st.size), '\0');
  size_t got = 0;
  // zip_fread may return fewer bytes than asked for, so reading goes on until the announced size
  // is reached or the data ends. An entry announced as 10 bytes that ends after 6 leaves got at 6
  // and is reported as truncated.
  while (got < data.size()) {
    zip_int64_t n = zip_fread(f.get(), data.data() + got, data.size() - got);
    if (n < 0) return Error("read " + name + ": " + zip_file_strerror(f.get()));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != data.size()) return Error("read " + name + ": truncated");
  return data;
}

bool IsLinkEntry(zip_t* z, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) != 0) return false;
  // The upper half of the attributes holds a Unix mode only for entries marked as made on Unix, so
  // for other systems the bits are not interpreted.
  if (opsys != ZIP_OPSYS_UNIX) return false;
  // For example, 0xA1FF0000 shifted by 16 gives 0xA1FF, octal 0120777, and its type bits 0120000
  // equal S_IFLNK.
  return ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

Error Unpack(zip_t* z, const std::string& staging, const plugin::Manifest& m) {
  zip_int64_t count = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    if (raw == nullptr) return Error(std::string("entry name: ") + zip_strerror(z));
    std::string name = raw;
    const bool folder = !name.empty() && name.back() == '/';
    // A zip marks a folder by a trailing slash. It is cut off before the path check, so "assets/"
    // is checked and created as "assets".
    std::string rel = folder ? name.substr(0, name.size() - 1) : name;
    if (!plugin::IsSafePackagePath(rel)) return Error("unsafe package path: " + name);
    if (IsLinkEntry(z, static_cast<zip_uint64_t>(i))) {
      return Error("package entry is a symbolic link: " + name);
    }
    if (folder) {
      if (Error err = MakeDirs((fs::path(staging) / rel).string())) return err;
      continue;
    }
    Result<std::string> data =
        ReadEntry(z, static_cast<zip_uint64_t>(i), name, kMaxPackageFileBytes);
    if (!data.ok()) return data.error();
    Result<int> fd = CreateFile(staging, rel, Executable(rel, m));
    if (!fd.ok()) return fd.error();
    Error err = WriteAll(*fd, data->data(), data->size(), rel);
    ::close(*fd);
    if (err) return err;
  }
  return Error();
}

}  // namespace

Result<InstalledPlugin> InstallPackage(const std::string& package_path,
                                       const std::string& plugins_dir) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(package_path.c_str(), ZIP_RDONLY, &code));
  if (!z) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    // The text is copied into a std::string because zip_error_fini frees the memory behind it.
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return Error("open package " + package_path + ": " + text);
  }
  // Without flags the lookup compares the full entry name, so a manifest.json inside a subfolder
  // is not found.
  zip_int64_t index = zip_name_locate(z.get(), plugin::kManifestFileName, 0);
  if (index < 0) return Error("package has no manifest.json: " + package_path);
  Result<std::string> text = ReadEntry(z.get(), static_cast<zip_uint64_t>(index),
                                       plugin::kManifestFileName, plugin::kMaxManifestBytes);
  if (!text.ok()) return text.error();
  Result<plugin::Manifest> m = CheckedManifest(*text);
  if (!m.ok()) return m.error();

  Result<std::string> staging = StagingFolder(plugins_dir, m->id);
  if (!staging.ok()) return staging.error();
  Error err = Unpack(z.get(), *staging, *m);
  // Commit runs only when unpacking succeeded, so an incomplete staging folder never replaces an
  // installed plugin.
  Result<InstalledPlugin> done = err ? Result<InstalledPlugin>(err)
                                     : Commit(*staging, plugins_dir, *m);
  std::error_code ignored;
  // A failed cleanup is ignored so that the caller gets the error that stopped the install.
  if (!done.ok()) fs::remove_all(*staging, ignored);
  if (!done.ok()) return Error::Wrap("install " + fs::path(package_path).filename().string(),
                                     done.error());
  return done;
}

Result<InstalledPlugin> InstallFiles(const std::string& manifest_path,
                                     const std::string& program_path,
                                     const std::string& plugins_dir) {
  Result<std::string> text = ReadFile(manifest_path, plugin::kMaxManifestBytes);
  if (!text.ok()) return Error::Wrap("manifest.json", text.error());
  Result<plugin::Manifest> m = CheckedManifest(*text);
  if (!m.ok()) return m.error();
  Result<std::string> staging = StagingFolder(plugins_dir, m->id);
  if (!staging.ok()) return staging.error();

  auto copy_all = [&]() -> Error {
    if (Error err = CopyInto(manifest_path, *staging, plugin::kManifestFileName, false)) {
      return err;
    }
    if (Error err = CopyInto(program_path, *staging, m->entrypoint, true)) return err;
    const fs::path source = fs::path(manifest_path).parent_path();
    for (const std::string& f : m->files) {
      // The entrypoint was already copied from program_path, which may lie outside the manifest's
      // folder. A second copy would fail in CreateFile because the file exists.
      if (f == m->entrypoint) continue;
      if (Error err = CopyInto((source / f).string(), *staging, f, Executable(f, *m))) return err;
    }
    return Error();
  };
  Error err = copy_all();
  Result<InstalledPlugin> done = err ? Result<InstalledPlugin>(err)
                                     : Commit(*staging, plugins_dir, *m);
  std::error_code ignored;
  if (!done.ok()) fs::remove_all(*staging, ignored);
  if (!done.ok()) return Error::Wrap("install " + m->id, done.error());
  return done;
}

Error ApprovePlugins(const std::string& plugins_dir, const std::vector<InstalledPlugin>& plugins) {
  Result<plugin::Approvals> current = plugin::ReadApprovals(plugins_dir);
  if (!current.ok()) return Error::Wrap("read approvals", current.error());
  // Starting from an explicit object makes an empty set of approvals print as "{}"; a
  // default-constructed value would print as "null".
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [id, a] : *current) {
    doc[id] = {{"digest", a.digest}, {"permissions", a.permissions}};
  }
  // These entries go in after the existing ones, so a plugin approved before gets its new digest
  // and permissions, while other ids keep theirs. If an id occurs twice in the list, the later one
  // wins.
  for (const InstalledPlugin& p : plugins) {
    doc[p.id] = {{"digest", p.digest}, {"permissions", p.permissions}};
  }
  if (Error err = WriteFileAtomic(plugin::ApprovalPath(plugins_dir), doc.dump(2) + "\n")) {
    return Error::Wrap("write approvals", err);
  }
  return Error();
}

}  // namespace padwire::phonesim
