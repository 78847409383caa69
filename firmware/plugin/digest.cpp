/*
 * Computes one SHA-256 that stands for a plugin's manifest, program and listed files, and checks
 * it against the approvals kept next to the plugins folder. Digest does the hashing for both
 * public entry points: it collects and vets the paths, then checks and hashes the files and feeds
 * a line for each to an outer hash. ApprovalCheck::Matches reads the approvals, hashes the package
 * and looks the digest up in the plugin's entry. When a match may be remembered, it keeps the file
 * identities under its mutex, so later calls need only status calls until an identity changes.
 */
#include "firmware/plugin/digest.h"

#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "firmware/base/atomic_file.h"
#include "firmware/base/hex.h"
#include "firmware/base/json.h"

namespace padwire::plugin {
namespace {

constexpr char kManifestFile[] = "manifest.json";

// Removes one leading "./", so "./run" and "run" give the same digest. "././run" becomes "./run",
// which IsSafePackagePath then refuses for its "." segment.
std::string StripDotSlash(const std::string& p) { return p.rfind("./", 0) == 0 ? p.substr(2) : p; }

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

MdCtx NewSha256() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
  return ctx;
}

std::string FinishHex(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  return HexEncode(std::span<const uint8_t>(md, len));
}

// Hashes a file's contents. O_NONBLOCK keeps a file swapped for a FIFO after the status
// check from stalling the caller; O_NOFOLLOW keeps a swapped-in link from being read.
Result<std::string> HashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Error::Format("open %s: %s", path.c_str(), ErrnoText(errno).c_str());
  struct stat st {};
  // Checks the opened descriptor, not the path, so the file tested is the one that is then read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(kNotRegularFile);
  }
  MdCtx ctx = NewSha256();
  if (!ctx) {
    ::close(fd);
    return Error("sha256 unavailable");
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close(), which may overwrite errno.
      int err = errno;
      ::close(fd);
      return Error::Format("read %s: %s", path.c_str(), ErrnoText(err).c_str());
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return FinishHex(ctx.get());
}

Result<std::string> RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    return Error::Format("realpath %s: %s", path.c_str(), ErrnoText(errno).c_str());
  }
  std::string out(resolved);
  std::free(resolved);
  return out;
}

std::string Sha256Hex(const std::string& bytes) {
  MdCtx ctx = NewSha256();
  if (!ctx) return "";
  EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
  return FinishHex(ctx.get());
}

// One line of the outer hash: path, NUL, the content's hex SHA-256, line feed.
void AppendLine(EVP_MD_CTX* outer, const std::string& rel, const std::string& content_hash) {
  EVP_DigestUpdate(outer, rel.data(), rel.size());
  // The explicit length is what feeds the NUL byte. IsSafePackagePath refuses paths that hold a
  // NUL, so the end of the path is unambiguous.
  EVP_DigestUpdate(outer, "\0", 1);
  EVP_DigestUpdate(outer, content_hash.data(), content_hash.size());
  EVP_DigestUpdate(outer, "\n", 1);
}

bool HasExtension(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  return last.find('.') != std::string::npos;
}

}  // namespace

bool IsSafePackagePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return false;
  // The length 3 keeps the NUL in the search set, which would otherwise end after the colon.
  if (path.find_first_of(std::string("\\:\0", 3)) != std::string::npos) return false;
  if (path == "..") return false;
  if (path.rfind("../", 0) == 0) return false;
  if (path == ".") return true;  // normal form; fails later as not a regular file
  // Checks the segments between slashes. "a//b" fails on the empty one in the middle; for "a/",
  // start reaches the path's length, where substr gives an empty string, so it fails too.
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string seg =
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

namespace {

int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

FileIdentity IdentityFromStat(const struct stat& st) {
  return FileIdentity{
      true, st.st_dev, st.st_ino, st.st_size, Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)};
}

// Vets the whole list of paths before it looks at a file on disk, and stops at the first failure.
// Identities gathered up to then stay in `identities` when it returns an error.
Result<std::string> Digest(const std::string& plugin_dir, const std::string& entrypoint,
                           const std::string& config, const std::vector<std::string>& files,
                           const std::optional<std::string>& manifest_text,
                           PackageIdentities* identities) {
  if (plugin_dir.find('\0') != std::string::npos) return Error(kUnsafePackagePath);
  const std::string entry = StripDotSlash(entrypoint);
  const std::string cfg = StripDotSlash(config);

  // std::string orders by unsigned bytes, which is the order the lines must have.
  std::set<std::string> sorted = {kManifestFile, entry};
  // The set drops duplicates, so naming a file twice leaves the digest as it was. An empty entry
  // equals an empty cfg and is skipped; when a config is named, it stays and is refused below.
  for (const auto& f : files) {
    std::string p = StripDotSlash(f);
    // The configuration file is the user's to edit, so it stays outside the approval;
    // the manifest and the program never do, whatever the manifest calls its config.
    if (p != cfg || p == kManifestFile || p == entry) sorted.insert(std::move(p));
  }
  for (const auto& p : sorted) {
    if (!IsSafePackagePath(p)) return Error(kUnsafePackagePath);
  }

  // An error here is looked at only after the lstat in the loop, so a missing plugin folder shows
  // up as an lstat error on a file in it.
  auto resolved_dir = RealPath(plugin_dir);
  MdCtx outer = NewSha256();
  if (!outer) return Error("sha256 unavailable");

  for (const auto& rel : sorted) {
    if (rel == kManifestFile && manifest_text) {
      AppendLine(outer.get(), rel, Sha256Hex(*manifest_text));
      continue;
    }
    std::string full = plugin_dir + "/" + rel;
    struct stat st {};
    // lstat sees a link itself, so a link as the last segment fails the regular-file test below,
    // even when it points inside the package.
    int err = ::lstat(full.c_str(), &st) == 0 ? 0 : errno;
    // A missing path is recorded too, with `present` false. If "run" is absent and "run.exe" is
    // hashed, a "run" that appears later changes its identity and ends a remembered match.
    if (identities) {
      identities->emplace_back(full, err == 0 ? IdentityFromStat(st) : FileIdentity{});
    }
    // `rel` is left alone, so "run.exe" is hashed under the line for "run" and gives the digest
    // that a "run" with the same contents would.
    if (err != 0 && rel == entry && !HasExtension(rel)) {
      full += ".exe";
      err = ::lstat(full.c_str(), &st) == 0 ? 0 : errno;
      if (identities) {
        identities->emplace_back(full, err == 0 ? IdentityFromStat(st) : FileIdentity{});
      }
    }
    if (err != 0) return Error::Format("lstat %s: %s", full.c_str(), ErrnoText(err).c_str());
    if (!S_ISREG(st.st_mode)) return Error(kNotRegularFile);

    // lstat follows links in the folders above the file: if "sub" links to a folder outside,
    // "sub/x" has passed as a regular file so far. Comparing resolved paths catches that.
    auto resolved_file = RealPath(full);
    if (!resolved_file.ok()) return resolved_file.error();
    if (!resolved_dir.ok()) return resolved_dir.error();
    // The closing slash keeps "/plugins/p2/x" from passing as part of "/plugins/p". The root
    // already ends in one.
    std::string prefix = *resolved_dir == "/" ? "/" : *resolved_dir + "/";
    if (resolved_file->rfind(prefix, 0) != 0) return Error(kEscapesPackage);

    auto content_hash = HashFile(*resolved_file);
    if (!content_hash.ok()) return content_hash.error();
    AppendLine(outer.get(), rel, *content_hash);
  }
  return FinishHex(outer.get());
}

}  // namespace

// A status call that fails for whatever reason gives `present` false and zero fields. Two such
// identities compare equal, so a path that stays missing counts as unchanged.
FileIdentity IdentityOf(const std::string& path, bool follow_link) {
  struct stat st {};
  if ((follow_link ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    return FileIdentity{};
  }
  return IdentityFromStat(st);
}

Result<std::string> PackageDigest(const std::string& plugin_dir, const std::string& entrypoint,
                                  const std::string& config, const std::vector<std::string>& files,
                                  const std::optional<std::string>& manifest_text) {
  return Digest(plugin_dir, entrypoint, config, files, manifest_text, nullptr);
}

Result<std::string> PackageDigestWithIdentities(const std::string& plugin_dir,
                                                const std::string& entrypoint,
                                                const std::string& config,
                                                const std::vector<std::string>& files,
                                                PackageIdentities* identities) {
  // Without a manifest text the manifest is read from disk and gets an identity like the other
  // files.
  return Digest(plugin_dir, entrypoint, config, files, std::nullopt, identities);
}

int64_t ApprovalCheck::SystemNow() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now);
}

// approvals_path_ is declared first and so initialised first, while plugins_dir is still whole.
// Declaring plugins_dir_ above it would build the path from a moved-from string.
ApprovalCheck::ApprovalCheck(std::string plugins_dir, std::string plugin_id, std::string plugin_dir,
                             std::string entrypoint, std::string config,
                             std::vector<std::string> files, Clock now)
    : approvals_path_(ApprovalPath(plugins_dir)),
      plugins_dir_(std::move(plugins_dir)),
      id_(std::move(plugin_id)),
      dir_(std::move(plugin_dir)),
      entrypoint_(std::move(entrypoint)),
      config_(std::move(config)),
      files_(std::move(files)),
      now_(std::move(now)) {}

uint64_t ApprovalCheck::hashes() const {
  std::lock_guard lock(mu_);
  return hashes_;
}

// The caller holds mu_, which is not recursive, so this must not lock it again.
bool ApprovalCheck::UnchangedLocked() const {
  // Reading the approvals file follows a link, so the identity of its target counts. Package paths
  // are taken as they stand, to match the lstat in Digest.
  if (!matched_ || IdentityOf(approvals_path_, true) != approvals_identity_) return false;
  for (const auto& [path, identity] : package_identities_) {
    if (IdentityOf(path) != identity) return false;
  }
  return true;
}

Result<bool> ApprovalCheck::Matches() {
  std::lock_guard lock(mu_);
  if (UnchangedLocked()) return true;
  // Cleared before the returns below, so an error or a mismatch leaves nothing remembered.
  matched_ = false;
  // Read before the hashing starts, so a file written while it runs gets a later time and counts
  // as racy below.
  const int64_t hashed_at = now_();
  // Taken before the reads: a change made while they run moves the identity, so the
  // next check reads again.
  const FileIdentity approvals_identity = IdentityOf(approvals_path_, true);
  auto approvals = ReadApprovals(plugins_dir_);
  if (!approvals.ok()) return approvals.error();
  PackageIdentities identities;
  ++hashes_;
  auto digest = PackageDigestWithIdentities(dir_, entrypoint_, config_, files_, &identities);
  if (!digest.ok()) return false;
  auto it = approvals->find(id_);
  // The pointer is tested, not the list, so an approval with no permissions still matches.
  if (it == approvals->end() || !it->second.PermissionsFor(*digest)) return false;
  // Within a second of the hash, the same identity does not prove the same contents.
  constexpr int64_t kTick = 1'000'000'000;
  // With a hash at 10.0 s the limit is 9.0 s: a file changed at 9.5 s is racy, one changed at 8.0
  // s is not, and a time in the future is. A missing file has no times to judge.
  auto racy = [hashed_at](const FileIdentity& f) {
    return f.present && (f.mtime_ns >= hashed_at - kTick || f.ctime_ns >= hashed_at - kTick);
  };
  bool cacheable = !racy(approvals_identity);
  for (const auto& [path, identity] : identities) cacheable = cacheable && !racy(identity);
  // The answer is true either way; a racy file only makes the next call hash again.
  matched_ = cacheable;
  approvals_identity_ = approvals_identity;
  package_identities_ = std::move(identities);
  return true;
}

std::string ApprovalPath(const std::string& plugins_dir) {
  std::filesystem::path p(plugins_dir);
  p = p.lexically_normal();
  // "plugins/" names the same folder as "plugins".
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  // The parent of "." or ".." lies one level further up; parent_path() would drop the
  // name and leave the folder itself.
  if (p == ".") return (std::filesystem::path("..") / kApprovalsFileName).string();
  if (p.filename() == "..") return (p / ".." / kApprovalsFileName).string();
  std::filesystem::path parent = p.parent_path();
  if (parent.empty()) parent = ".";
  return (parent / kApprovalsFileName).string();
}

namespace {

// An Error that tests false means success, and a missing or null list counts as empty. Strings
// read before a bad item stay in `permissions`, so the caller must drop the list on failure.
Error ReadPermissions(const nlohmann::json& value, const std::string& id,
                      std::vector<std::string>* permissions) {
  auto it = value.find("permissions");
  if (it == value.end() || it->is_null()) return Error();
  if (!it->is_array()) {
    return Error::Format("invalid approvals file: permissions of %s is not a list", id.c_str());
  }
  for (const auto& p : *it) {
    if (!p.is_string()) {
      return Error::Format("invalid approvals file: permissions of %s holds a non-string",
                           id.c_str());
    }
    permissions->push_back(p.get<std::string>());
  }
  return Error();
}

}  // namespace

// Null means not approved, while a pointer to an empty list means approved without permissions. It
// points into this Approval, so it must not outlive it. The current digest is tried first and wins
// when both are equal.
const std::vector<std::string>* Approval::PermissionsFor(const std::string& package_digest) const {
  // An empty digest is no approval: no package has one.
  if (package_digest.empty()) return nullptr;
  if (package_digest == digest) return &permissions;
  if (package_digest == previous_digest) return &previous_permissions;
  return nullptr;
}

Result<Approvals> ParseApprovals(const std::string& text) {
  Result<nlohmann::json> parsed = ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  const nlohmann::json doc = std::move(parsed).value();
  Approvals out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return Error("invalid approvals file: not a JSON object");
  for (const auto& [id, value] : doc.items()) {
    Approval a;
    // A null entry stays in the table with an empty digest, which PermissionsFor matches to
    // nothing.
    if (value.is_null()) {
      out[id] = a;
      continue;
    }
    if (!value.is_object()) {
      return Error::Format("invalid approvals file: entry %s is not an object", id.c_str());
    }
    if (auto it = value.find("digest"); it != value.end() && !it->is_null()) {
      if (!it->is_string()) {
        return Error::Format("invalid approvals file: digest of %s is not a string", id.c_str());
      }
      a.digest = it->get<std::string>();
    }
    if (Error e = ReadPermissions(value, id, &a.permissions)) return e;
    // An update being committed. Libraries before it ignore the key, so a malformed one
    // approves nothing more rather than failing the file.
    if (auto it = value.find(kPreviousApprovalKey); it != value.end() && it->is_object()) {
      auto d = it->find("digest");
      std::vector<std::string> previous;
      // The list is read into a local first, so the old digest and its permissions are set
      // together or not at all.
      if (d != it->end() && d->is_string() && !ReadPermissions(*it, id, &previous)) {
        a.previous_digest = d->get<std::string>();
        a.previous_permissions = std::move(previous);
      }
    }
    out[id] = std::move(a);
  }
  return out;
}

Result<Approvals> ReadApprovals(const std::string& plugins_dir) {
  const std::string path = ApprovalPath(plugins_dir);
  struct stat st {};
  // Only ENOENT means an empty table; after another status error ReadFile decides the outcome.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Approvals{};
  auto text = ReadFile(path);
  if (!text.ok()) return text.error();
  return ParseApprovals(*text);
}

}  // namespace padwire::plugin
