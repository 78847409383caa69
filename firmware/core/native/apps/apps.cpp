/*
 * Finds the desktop entries installed on this machine and starts one of them by path, file name or
 * display name. Collect sends one Walker through the root folders in order of precedence; it
 * parses the entries, drops shadowed and hidden ones, and the result is sorted by name. List
 * returns that result up to a cap. Open scans again without the cap, resolves the request against
 * the result and passes the matching entry's path to the launch command. The walk checks the
 * deadline as it goes, and the child process receives it too.
 */
#include "firmware/core/native/apps/apps.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>

#include "firmware/core/native/apps/child_process.h"

namespace padwire::core::native::apps {
namespace {

namespace fs = std::filesystem;

constexpr char kExtension[] = ".desktop";
// Larger files are skipped without being opened, which bounds the work spent on one entry.
constexpr std::uintmax_t kMaxEntryBytes = 256 * 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
  // for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into the argument, so the underlying text must outlive it. It also strips the
// carriage return that getline leaves on CRLF lines.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Unescape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // A lone backslash at the end is kept as it is, and this test also keeps the `++i` below
    // inside the text. An unknown escape loses only its backslash, so `a\;b` becomes `a;b`.
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (v[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        out += v[i];
        break;
    }
  }
  return out;
}

struct Entry {
  std::string name;  // empty when the entry has none
  bool hidden = false;
};

// Reads the keys of [Desktop Entry] that the list needs; nullopt when unreadable.
std::optional<Entry> ReadEntry(const fs::path& path) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > kMaxEntryBytes) return std::nullopt;
  std::ifstream in(path);
  if (!in) return std::nullopt;
  Entry entry;
  bool in_main = false;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = Trim(line);
    if (l.empty() || l[0] == '#') continue;
    if (l[0] == '[') {
      // Any other group header switches reading off again, so a Name inside an action group cannot
      // replace the application's own name.
      in_main = l == "[Desktop Entry]";
      continue;
    }
    if (!in_main) continue;
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    // The whole key is compared, so a localised key such as `Name[de]` is ignored. If Name is
    // repeated, the last one wins.
    std::string_view key = Trim(l.substr(0, eq));
    std::string_view value = Trim(l.substr(eq + 1));
    if (key == "Name") {
      entry.name = Unescape(value);
    } else if ((key == "NoDisplay" || key == "Hidden") && value == "true") {
      entry.hidden = true;
    }
  }
  return entry;
}

bool HasExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot != std::string::npos && Lower(name.substr(dot)) == kExtension;
}

class Walker {
 public:
  // `limit` caps how many entries are collected; the walk stops once it is reached.
  Walker(const Deadline& deadline, size_t limit) : deadline_(deadline), limit_(limit) {}

  // Returns the deadline's error when it ended during the walk.
  Error Walk(const fs::path& root) {
    root_ = root;
    return WalkDir(root);
  }

  std::vector<Application> Take() { return std::move(apps_); }

 private:
  // Walks depth first and reports only the deadline's error; unreadable folders and entries are
  // passed over.
  Error WalkDir(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return Error();  // missing or unreadable folders are skipped
    std::vector<fs::directory_entry> entries;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
    // Directory order is unspecified. Sorting makes it repeatable which entry is met first, and so
    // which one wins a shared id or fits under the limit.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.path().filename().native() < b.path().filename().native();
    });
    for (const fs::directory_entry& e : entries) {
      if (Error err = deadline_.Err()) return err;
      if (apps_.size() >= limit_) return Error();
      std::error_code sec;
      // Does not follow links, so a linked folder is never entered and a link cycle cannot trap
      // the walk. A link named like an entry still goes to Add, which reads the file behind it.
      fs::file_status st = e.symlink_status(sec);
      if (sec) continue;
      std::string file_name = e.path().filename().string();
      if (HasExtension(file_name)) {
        if (fs::is_directory(st)) continue;  // a folder is never an entry
        Add(e.path(), file_name);
      } else if (fs::is_directory(st)) {
        if (Error err = WalkDir(e.path())) return err;
      }
    }
    return Error();
  }

  void Add(const fs::path& path, const std::string& file_name) {
    std::string full = path.string();
    std::string lower = Lower(full);
    if (seen_paths_.count(lower)) return;
    // An entry earlier in the roots shadows one with the same desktop id later on, as a
    // user's copy in ~/.local/share/applications replaces the system's.
    std::string id = path.lexically_relative(root_).string();
    // The id is the path below the root with slashes turned into dashes: `kde/foo.desktop` becomes
    // `kde-foo.desktop`.
    std::replace(id.begin(), id.end(), '/', '-');
    std::optional<Entry> entry = ReadEntry(path);
    // Leaves before the id is recorded, so an unreadable file does not shadow a readable one in a
    // later root.
    if (!entry) return;
    seen_paths_.insert(lower);
    // The id is claimed before the hidden check. A user's copy marked Hidden therefore also
    // removes the system entry with the same id.
    if (!seen_ids_.insert(id).second) return;
    if (entry->hidden) return;
    std::string name = entry->name;
    // sizeof counts the terminating zero, hence the minus one: `foo.desktop` has 11 characters,
    // less 8 leaves `foo`.
    if (name.empty()) name = file_name.substr(0, file_name.size() - (sizeof(kExtension) - 1));
    apps_.push_back({full, name, full});
  }

  const Deadline& deadline_;
  size_t limit_;
  fs::path root_;
  std::set<std::string> seen_paths_;
  std::set<std::string> seen_ids_;
  std::vector<Application> apps_;
};

// Every entry of the roots up to `limit`, sorted by lower-cased name (ties by path).
Result<std::vector<Application>> Collect(const Options& options, const Deadline& deadline,
                                         size_t limit) {
  // One walker serves all roots, so shadowing and the limit apply across them together. The cap
  // cuts in walk order, before the sort by name.
  Walker walker(deadline, limit);
  for (const std::string& root : options.roots) {
    if (Error err = walker.Walk(root)) return err;
  }
  std::vector<Application> apps = walker.Take();
  std::sort(apps.begin(), apps.end(), [](const Application& a, const Application& b) {
    std::string la = Lower(a.name), lb = Lower(b.name);
    return la != lb ? la < lb : a.target < b.target;
  });
  return apps;
}

}  // namespace

// The user's folder comes first because earlier roots take precedence. Values that are not
// absolute paths are ignored, and a relative XDG_DATA_HOME falls back to HOME.
std::vector<std::string> DefaultRoots() {
  std::vector<std::string> roots;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home != nullptr && data_home[0] == '/') {
    roots.push_back(std::string(data_home) + "/applications");
  } else if (home != nullptr && home[0] == '/') {
    roots.push_back(std::string(home) + "/.local/share/applications");
  }
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dirs != nullptr && dirs[0] != '\0' ? dirs : "/usr/local/share:/usr/share";
  std::stringstream ss(list);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (!dir.empty() && dir[0] == '/') roots.push_back(dir + "/applications");
  }
  return roots;
}

Options DefaultOptions() {
  Options o;
  o.roots = DefaultRoots();
  return o;
}

Result<std::vector<Application>> List(const Options& options, const Deadline& deadline) {
  return Collect(options, deadline, kMaxApplications);
}

Result<std::vector<Application>> List(const Deadline& deadline) {
  return List(DefaultOptions(), deadline);
}

Error Open(const Options& options, std::string_view target, const Deadline& deadline) {
  // An empty target starts nothing and reports no error.
  if (target.empty()) return Error();
  // Never let a target reach the launcher as an option.
  if (target.front() == '-') return Error("invalid application target");
  // The cap only bounds what List sends to a phone; any installed entry can be started.
  Result<std::vector<Application>> apps =
      Collect(options, deadline, std::numeric_limits<size_t>::max());
  if (!apps.ok()) return apps.error();

  const Application* found = nullptr;
  // Once found is set, later passes change nothing, so the order of the calls is the priority:
  // full path, file name, exact name, then name in any case. Within a pass the first match in
  // sorted order wins. The pointer refers into apps, which must stay unmodified until the launch.
  auto find = [&](auto&& match) {
    for (const Application& a : *apps) {
      if (found == nullptr && match(a)) found = &a;
    }
  };
  find([&](const Application& a) { return a.target == target; });
  find([&](const Application& a) {
    return std::filesystem::path(a.target).filename().string() == target;
  });
  find([&](const Application& a) { return a.name == target; });
  find([&](const Application& a) { return Lower(a.name) == Lower(target); });
  if (found == nullptr) {
    // The precision argument is required because a string_view need not end in a zero byte.
    return Error::Format("unknown application: %.*s", static_cast<int>(target.size()),
                         target.data());
  }

  std::vector<std::string> argv = options.launch_command;
  // The path comes from the scan, not from the request, and is added as a single argument, so
  // spaces in it need no quoting.
  argv.push_back(found->target);
  ChildOptions child;
  child.kill_group = false;  // the started application may share the launcher's group
  Result<ChildResult> run = RunChild(argv, deadline, child);
  return run.ok() ? Error() : run.error();
}

Error Open(std::string_view target, const Deadline& deadline) {
  return Open(DefaultOptions(), target, deadline);
}

}  // namespace padwire::core::native::apps
