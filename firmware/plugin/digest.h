// The package digest that binds a user's approval to the exact plugin files on disk, and
// the approvals file the desktop app writes. The app computes the digest with this same
// function, so both sides agree byte for byte; nothing here depends on the rest of the
// plugin host.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "firmware/base/error.h"

namespace padwire::plugin {

inline constexpr char kApprovalsFileName[] = "plugin-grants.json";
inline constexpr char kUnsafePackagePath[] = "unsafe package path";
inline constexpr char kNotRegularFile[] = "resource must be a regular file";
inline constexpr char kEscapesPackage[] = "resource escapes package";

// The key of an entry's "previous" approval: while the app swaps an approved update into
// place, the entry approves the new copy and still the copy it replaces, so that
// whichever copy a crash leaves in place keeps the approval it had.
inline constexpr char kPreviousApprovalKey[] = "previous";

// One plugin's entry in "plugin-grants.json".
struct Approval {
  std::string digest;                    // 64 lower-case hex characters
  std::vector<std::string> permissions;  // as the user approved them
  // The entry's "previous" approval, while an update is being committed; empty otherwise.
  std::string previous_digest;
  std::vector<std::string> previous_permissions;

  // The permissions approved for a package with this digest, or none.
  const std::vector<std::string>* PermissionsFor(const std::string& package_digest) const;
};

using Approvals = std::map<std::string, Approval>;

// SHA-256 over one line per covered file: "<path>\0<hex sha256 of contents>\n", lines in
// ascending byte order of path. Covered: "manifest.json", the entrypoint and `files`,
// minus the configuration file (see the .cpp for the exact rules).
// `manifest_text`, when given, is hashed for "manifest.json" in place of the file: the
// loader passes the bytes it parsed, so the approval covers exactly the manifest it uses.
Result<std::string> PackageDigest(const std::string& plugin_dir, const std::string& entrypoint,
                                  const std::string& config, const std::vector<std::string>& files,
                                  const std::optional<std::string>& manifest_text = std::nullopt);

// What a status call says of one path: which file stands there and which version of it
// (device, inode, size, modification and change times in nanoseconds). A write always
// moves the change time, so an equal identity means unchanged contents.
struct FileIdentity {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of `path` itself, or with `follow_link` of the file a link at `path`
// names; `present` false when there is none.
FileIdentity IdentityOf(const std::string& path, bool follow_link = false);

// The identity of every path PackageDigest looked at, taken before it read the file.
using PackageIdentities = std::vector<std::pair<std::string, FileIdentity>>;

// PackageDigest that also records the identities of the paths it looked at.
Result<std::string> PackageDigestWithIdentities(const std::string& plugin_dir,
                                                const std::string& entrypoint,
                                                const std::string& config,
                                                const std::vector<std::string>& files,
                                                PackageIdentities* identities);

// Whether one plugin's package still matches its approval. It re-reads the approvals
// file and re-hashes the package only when the identity of the approvals file or of a
// covered file changed since the last check that found a match; a failed check is
// never remembered. Nor is a match over a file whose modification or change time lies
// within a second of the moment it was hashed: on a file system with coarse timestamps
// an edit in that same tick keeps the identity ("racily clean", as version control tools
// call it). Safe to call from several threads.
class ApprovalCheck {
 public:
  // Wall-clock time in nanoseconds since the epoch, the scale of file times.
  using Clock = std::function<int64_t()>;
  static int64_t SystemNow();

  ApprovalCheck(std::string plugins_dir, std::string plugin_id, std::string plugin_dir,
                std::string entrypoint, std::string config, std::vector<std::string> files,
                Clock now = SystemNow);

  // No error when the approvals file holds the plugin with the package's digest; false
  // (no error) on a missing or different approval or an unreadable package; the error
  // when the approvals file cannot be read.
  Result<bool> Matches();

  // How often the package was hashed (for tests).
  uint64_t hashes() const;

 private:
  bool UnchangedLocked() const;

  const std::string approvals_path_;
  const std::string plugins_dir_;
  const std::string id_;
  const std::string dir_;
  const std::string entrypoint_;
  const std::string config_;
  const std::vector<std::string> files_;
  const Clock now_;
  mutable std::mutex mu_;
  bool matched_ = false;
  uint64_t hashes_ = 0;
  FileIdentity approvals_identity_;
  PackageIdentities package_identities_;
};

// The plugins folder's parent joined with "plugin-grants.json".
std::string ApprovalPath(const std::string& plugins_dir);

// The table of approvals; a missing file is an empty table.
Result<Approvals> ReadApprovals(const std::string& plugins_dir);

// Parses the approvals file's text (exposed for tests and the app).
Result<Approvals> ParseApprovals(const std::string& text);

// True when `path` is a relative path in normal form that stays inside its folder.
bool IsSafePackagePath(const std::string& path);

}  // namespace padwire::plugin
