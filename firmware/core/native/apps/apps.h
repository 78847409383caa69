// Installed applications (XDG desktop entries) and launching them with `gio launch`.
// The launch plugin reuses Open.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "firmware/base/deadline.h"
#include "firmware/base/error.h"

namespace padwire::core::native::apps {

struct Application {
  std::string id;      // the entry's full path
  std::string name;    // Name= of [Desktop Entry], else the file name without ".desktop"
  std::string target;  // the entry's full path
  bool operator==(const Application&) const = default;
};

inline constexpr size_t kMaxApplications = 512;

struct Options {
  // Folders walked in order.
  std::vector<std::string> roots;
  // The launch command; the entry's path is appended as the last argument.
  std::vector<std::string> launch_command = {"gio", "launch"};
};

// $XDG_DATA_HOME/applications (default ~/.local/share/applications), then
// "applications" under each $XDG_DATA_DIRS entry (default /usr/local/share:/usr/share).
std::vector<std::string> DefaultRoots();
Options DefaultOptions();

// Walks the roots depth first (names in lexical order, symbolic links to folders not
// followed), collecting at most 512 entries, sorted by lower-cased name. Entries with
// NoDisplay=true or Hidden=true are left out, and an entry shadows any later one with the
// same desktop id. Fails only when the deadline ends during the walk.
Result<std::vector<Application>> List(const Options& options, const Deadline& deadline);
Result<std::vector<Application>> List(const Deadline& deadline);

// Starts the application named by `target`: the path of an entry in the roots, a desktop id
// ("org.gnome.Terminal.desktop") or an entry's name, looked up among all entries (List's
// cap does not apply). An empty target does nothing.
// A target starting with "-" or an unknown one fails; the launch command's non-zero exit
// gives "exit status N"; waiting ends with the deadline.
Error Open(const Options& options, std::string_view target, const Deadline& deadline);
Error Open(std::string_view target, const Deadline& deadline);

}  // namespace padwire::core::native::apps
