/*
 * Joins a plugin's entrypoint to its folder, compares the two as normalised text, and only then
 * asks the filesystem whether the result exists.
 */
#include "firmware/plugin/entrypoint.h"

#include <sys/stat.h>

#include <filesystem>

namespace padwire::plugin {
namespace {

// lexically_normal keeps a trailing slash, so "a/b/" still needs trimming to "a/b"; a lone "/"
// stays and an empty path becomes ".".
std::filesystem::path Clean(const std::filesystem::path& p) {
  std::filesystem::path out = p.lexically_normal();
  std::string s = out.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? std::filesystem::path(".") : std::filesystem::path(s);
}

}  // namespace

Result<std::string> ResolveEntrypoint(const std::string& plugin_dir,
                                      const std::string& entrypoint) {
  if (entrypoint.empty()) return Error("empty entrypoint");
  if (entrypoint[0] == '/') return Error("entrypoint must be relative to plugin dir");
  if (entrypoint.find('\0') != std::string::npos || plugin_dir.find('\0') != std::string::npos) {
    return Error("entrypoint escapes plugin dir");
  }
  const std::filesystem::path dir = Clean(plugin_dir);
  const std::filesystem::path joined = Clean(dir / entrypoint);
  const std::string rel = joined.lexically_relative(dir).string();
  // With dir "/p/a", "../b" gives rel "../b" and is refused, while a file named "..b" passes
  // because the prefix test includes the slash.
  if (rel.empty() || rel == ".." || rel.rfind("../", 0) == 0) {
    return Error("entrypoint escapes plugin dir");
  }
  const std::string path = joined.string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Error::Format("entrypoint not found: %s", path.c_str());
  }
  return path;
}

}  // namespace padwire::plugin
