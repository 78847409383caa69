// The package digest that binds a user's approval to the exact plugin files on disk, and
// the approvals file the desktop app writes. The app computes the digest with this same
// function, so both sides agree byte for byte; nothing here depends on the rest of the
// plugin host.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "firmware/base/error.h"

namespace padwire::plugin {

inline constexpr char kApprovalsFileName[] = "plugin-grants.json";
inline constexpr char kUnsafePackagePath[] = "unsafe package path";
inline constexpr char kNotRegularFile[] = "resource must be a regular file";
inline constexpr char kEscapesPackage[] = "resource escapes package";

// One plugin's entry in "plugin-grants.json".
struct Approval {
  std::string digest;                    // 64 lower-case hex characters
  std::vector<std::string> permissions;  // as the user approved them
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

// The plugins folder's parent joined with "plugin-grants.json".
std::string ApprovalPath(const std::string& plugins_dir);

// The table of approvals; a missing file is an empty table.
Result<Approvals> ReadApprovals(const std::string& plugins_dir);

// Parses the approvals file's text (exposed for tests and the app).
Result<Approvals> ParseApprovals(const std::string& text);

// True when `path` is a relative path in normal form that stays inside its folder.
bool IsSafePackagePath(const std::string& path);

}  // namespace padwire::plugin
