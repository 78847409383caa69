// Gives a test process a private HOME and XDG folders for as long as it lives, so that no
// test reads or writes the real home folder (settings, caches, support folders, the
// single-instance socket). Created first thing in the test mains; the folder is removed
// when the object goes out of scope.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace padwire::testing {

// A new folder "<prefix>XXXXXX" in the temporary folder (TMPDIR, which ctest points into
// the build tree, cleared before each run); empty, with the cause on stderr, when it
// cannot be made.
inline std::string MakeTempFolder(const std::string& prefix) {
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::temp_directory_path(ec);
  if (ec) {
    std::fprintf(stderr, "no temporary folder (TMPDIR): %s\n", ec.message().c_str());
    return std::string();
  }
  const std::string pattern = (parent / (prefix + "XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) {
    std::perror(("mkdtemp " + pattern).c_str());
    return std::string();
  }
  return name.data();
}

class TestProcessHome {
 public:
  TestProcessHome() : root_(MakeTempFolder("padwire-testhome-")) {
    if (root_.empty()) std::abort();
    std::error_code ec;
    const std::string home = root_ + "/home";
    const struct {
      const char* var;
      std::string path;
    } folders[] = {{"HOME", home},
                   {"XDG_CONFIG_HOME", home + "/.config"},
                   {"XDG_DATA_HOME", home + "/.local/share"},
                   {"XDG_STATE_HOME", home + "/.local/state"},
                   {"XDG_CACHE_HOME", home + "/.cache"},
                   {"XDG_RUNTIME_DIR", root_ + "/runtime"}};
    for (const auto& f : folders) {
      std::filesystem::create_directories(f.path, ec);
      if (ec || ::chmod(f.path.c_str(), 0700) != 0 || ::setenv(f.var, f.path.c_str(), 1) != 0) {
        std::fprintf(stderr, "padwire test home: cannot prepare %s\n", f.path.c_str());
        std::abort();
      }
    }
  }
  ~TestProcessHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TestProcessHome(const TestProcessHome&) = delete;
  TestProcessHome& operator=(const TestProcessHome&) = delete;

  // The folder that holds the home and the runtime folder.
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

}  // namespace padwire::testing
