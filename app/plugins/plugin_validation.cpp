#include "app/plugins/plugin_validation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QRegularExpression>
#include <cerrno>
#include <set>

#include "app/plugins/contract_rules.h"
#include "app/plugins/package_reader.h"
#include "firmware/base/atomic_file.h"
#include "firmware/capability/contract.h"
#include "firmware/plugin/digest.h"
#include "firmware/plugin/manifest.h"

namespace kavora {
namespace {

using padwire::Error;

QString Quoted(const QString& text) { return u'"' + text + u'"'; }
QString FromStd(const std::string& s) { return QString::fromStdString(s); }

// The bridge library loads a path only in normal form ("a//b" and "a/" are refused there).
bool LibraryAcceptsPath(const QString& path) {
  return padwire::plugin::IsSafePackagePath(StripDotSlash(path).toStdString());
}

bool HasSurroundingBlanks(const std::string& raw) {
  QString text = FromStd(raw);
  return text != text.trimmed();
}

// The checks that follow a readable manifest; each failing one adds its message.
QStringList ManifestMessages(const PluginManifest& m, const padwire::plugin::Manifest& raw,
                             const PackageArchive& archive) {
  QStringList errors;
  if (m.api_version != 2) errors << "Plugin update required: API version 2 is required.";
  if (!m.permissions_declared) errors << "Required permissions must be declared.";
  if (m.id.startsWith(QLatin1String("builtin."))) {
    errors << "Plugin id " + Quoted(m.id) + " is reserved.";
  }
  // "core" is the owner name of the built-in capabilities; the library refuses it as an id.
  if (!IsSafePluginId(m.id) || !padwire::plugin::IsValidPluginId(m.id.toStdString())) {
    errors << "Plugin id " + Quoted(m.id) +
                  " is invalid (use reverse-DNS without path separators).";
  }
  if (!IsSafeRelativePath(m.entrypoint) || !LibraryAcceptsPath(m.entrypoint)) {
    errors << "Entrypoint must be a relative path inside the plugin package.";
  }
  QStringList paths = m.files;
  if (m.config) paths << *m.config;
  // The library leaves an empty `files` entry out only when it is the (absent) config.
  if (m.config) {
    for (const auto& f : raw.files) {
      if (FromStd(f).trimmed().isEmpty()) paths << QString();
    }
  }
  for (const QString& p : paths) {
    if (!IsSafeRelativePath(p) || !LibraryAcceptsPath(p)) {
      errors << "File path " + Quoted(p) + " must be relative and stay inside the package.";
    }
  }
  if (!FindFileEntry(archive, StripDotSlash(m.entrypoint))) {
    errors << "Archive missing entrypoint " + Quoted(m.entrypoint);
  }
  for (const QString& p : paths) {
    if (!p.isEmpty() && !FindFileEntry(archive, StripDotSlash(p))) {
      errors << "Archive missing file " + Quoted(StripDotSlash(p));
    }
  }
  static const QRegularExpression kVersion(QStringLiteral("^[0-9]+\\.[0-9]+\\.[0-9]+$"));
  if (!kVersion.match(m.version).hasMatch()) {
    errors << "Plugin version must use major.minor.patch.";
  }

  // The store keeps its own files in the plugin folder; a package must not bring them.
  QStringList written = paths;
  written.prepend(m.entrypoint);
  for (const QString& p : written) {
    const QString top = StripDotSlash(p.trimmed()).section(u'/', 0, 0);
    if (IsReservedPluginFileName(top)) {
      errors << "File path " + Quoted(p) + " is reserved for the plugin store.";
    }
  }
  // The library uses these values exactly as written: a blank around one makes the id
  // differ from the folder name, or a path name a file that is not there.
  std::vector<std::string> values = {raw.id, raw.version, raw.entrypoint, raw.config};
  values.insert(values.end(), raw.files.begin(), raw.files.end());
  values.insert(values.end(), raw.permissions.begin(), raw.permissions.end());
  for (const auto& v : values) {
    if (HasSurroundingBlanks(v)) {
      errors << "Manifest value " + Quoted(FromStd(v)) + " must not begin or end with blanks.";
    }
  }
  // A contract the capability gateway refuses keeps the plugin from loading at all. It is
  // said as the install plan would say it: the owner first, then the first contract rule.
  std::set<std::string> contract_ids;
  for (size_t i = 0; i < raw.capabilities.size() && i < m.capabilities.size(); ++i) {
    const padwire::capability::Contract& c = raw.capabilities[i];
    if (!c.id.starts_with(raw.id + ".") || c.id.starts_with("core.") ||
        !contract_ids.insert(c.id).second) {
      errors << "Invalid or duplicate capability owner: " + FromStd(c.id);
    } else if (auto status = padwire::capability::ValidateContract(c)) {
      padwire::Error rule = ValidateContract(m.capabilities[i]);
      errors << (rule ? FromStd(rule.message())
                      : "Capability " + Quoted(FromStd(c.id)) +
                            " is invalid: " + FromStd(status->Text()));
    }
  }
  return errors;
}

}  // namespace

PluginValidationResult PluginValidationResult::Fail(QStringList errors) {
  PluginValidationResult r;
  r.errors = std::move(errors);
  return r;
}

PluginValidationResult PluginValidationResult::Ok(PluginManifest manifest) {
  PluginValidationResult r;
  r.ok = true;
  r.manifest = std::move(manifest);
  return r;
}

QStringList CutList(QStringList list, qsizetype max) {
  if (list.size() <= max || max < 1) return list;
  // A list cut before already ends in its count: what it left out is left out here too.
  static const QRegularExpression kCount(QStringLiteral("^and ([0-9]+) more$"));
  qsizetype left_out = 0;
  if (const QRegularExpressionMatch counted = kCount.match(list.last()); counted.hasMatch()) {
    left_out = counted.captured(1).toLongLong();
    list.removeLast();
  }
  left_out += list.size() - (max - 1);
  list.resize(max - 1);
  list.append(QStringLiteral("and %1 more").arg(left_out));
  return list;
}

bool IsBundled(const QString& id) { return padwire::plugin::IsShippedPluginId(id.toStdString()); }

bool IsReservedPluginFileName(const QString& name) {
  // The markers and the temporary files they are written through.
  static const QStringList kReserved = {".disabled", ".disabled.tmp", ".runtime-error",
                                        ".runtime-error.tmp"};
  return kReserved.contains(name, Qt::CaseInsensitive);
}

std::optional<QString> BundledAssetFor(const QString& id) {
  if (!IsBundled(id)) return std::nullopt;
  return "assets/plugins/" + id + ".deckPlugin";
}

PluginValidationResult ValidatePackageBytes(const QByteArray& bytes) {
  using R = PluginValidationResult;
  // Said plainly, as for a picked file, rather than as a broken archive.
  if (bytes.size() > kMaxPackageBytes) return R::Fail({kPackageTooLarge});
  auto archive = DecodePackage(bytes);
  if (!archive.ok()) {
    return R::Fail({"Not a valid zip/.deckPlugin: " + FromStd(archive.error().message())});
  }
  if (bytes.size() > kMaxPackageBytes || int64_t(archive->entries.size()) > kMaxPackageEntries) {
    return R::Fail({kPackageTooLarge});
  }
  std::set<QString> seen;
  int64_t total = 0;
  for (const auto& e : archive->entries) {
    if (!IsSafeRelativePath(e.name) || !seen.insert(e.name.toLower()).second) {
      return R::Fail({"Unsafe or duplicate package path: " + e.name});
    }
    total += e.declared_size;
    if (total > kMaxExpandedBytes) return R::Fail({kExpandedTooLarge});
  }
  const PackageEntry* manifest_entry = FindFileEntry(*archive, kManifestFileName);
  if (!manifest_entry) return R::Fail({"Archive missing manifest.json"});

  auto text = PackageEntryBytes(*archive, *manifest_entry, kMaxManifestBytes);
  padwire::Result<nlohmann::json> json =
      text.ok() ? ParseManifestJson(*text) : padwire::Result<nlohmann::json>(text.error());
  if (!json.ok()) {
    return R::Fail({"manifest.json is not valid JSON: " + FromStd(json.error().message())});
  }
  auto parsed = ParseManifestMap(*json);
  if (!parsed.ok()) return R::Fail({"Invalid manifest: " + FromStd(parsed.error().message())});
  if (!*parsed) return R::Fail({"Invalid manifest (need id + entrypoint)"});
  // The library's own reading: whatever it would refuse to load is refused here.
  auto raw = padwire::plugin::ParseManifest(text->toStdString());
  if (!raw.ok()) return R::Fail({"Invalid manifest: " + FromStd(raw.error().message())});

  PluginManifest manifest = std::move(**parsed);
  QStringList errors = ManifestMessages(manifest, *raw, *archive);
  if (!errors.isEmpty()) return R::Fail(CutList(std::move(errors)));
  // Only the packages the app ships may present themselves as part of it.
  if (!IsBundled(manifest.id)) manifest.builtin = false;
  return R::Ok(std::move(manifest));
}

padwire::Result<PluginValidationResult> ValidatePackageFile(const QString& path,
                                                            QByteArray* checked) {
  using R = PluginValidationResult;
  if (path.trimmed().isEmpty()) return R::Fail({"No file selected."});
  const QString lower = path.toLower();
  if (!lower.endsWith(QLatin1String(".deckplugin")) && !lower.endsWith(QLatin1String(".zip"))) {
    return R::Fail({"Select a .deckPlugin package (zip)."});
  }
  const std::string native = path.toStdString();
  // O_NONBLOCK: a FIFO at the path must not stall the check.
  int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return R::Fail({"File does not exist:\n" + path});
    return Error::Format("open %s: %s", native.c_str(), padwire::ErrnoText(errno).c_str());
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return R::Fail({"Not a regular file:\n" + path});
  }
  if (st.st_size > kMaxPackageBytes) {
    ::close(fd);
    return R::Fail({kPackageTooLarge});
  }
  // Read at most one byte past the limit, so a file that grew after the check is caught
  // without reading all of it.
  QByteArray bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Error::Format("read %s: %s", native.c_str(), padwire::ErrnoText(err).c_str());
    }
    if (n == 0) break;
    const int64_t room = kMaxPackageBytes + 1 - bytes.size();
    bytes.append(buffer, std::min<int64_t>(n, room));
    if (bytes.size() > kMaxPackageBytes) break;
  }
  ::close(fd);
  if (bytes.size() > kMaxPackageBytes) return R::Fail({kPackageTooLarge});
  PluginValidationResult result = ValidatePackageBytes(bytes);
  if (checked != nullptr && result.ok) *checked = std::move(bytes);
  return result;
}

}  // namespace kavora
