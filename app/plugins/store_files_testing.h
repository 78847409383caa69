// For tests: the plugin store's file operations replaced for one test, and removal as an
// unprivileged user meets it whoever runs the test (CI runs as root, where permission bits
// stop nothing).
#pragma once

#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "app/plugins/plugin_repository.h"

namespace kavora::testing {

// Puts the store's operations back when the test ends.
class StoreFilesOverride {
 public:
  StoreFilesOverride() : saved_(StoreFiles()) {}
  ~StoreFilesOverride() { StoreFiles() = saved_; }
  StoreFilesOverride(const StoreFilesOverride&) = delete;
  StoreFilesOverride& operator=(const StoreFilesOverride&) = delete;

  const StoreFileOps& saved() const { return saved_; }

 private:
  StoreFileOps saved_;
};

// Nothing leaves a folder without owner write permission (EACCES), and a file named "stuck"
// never goes (EBUSY, as a mount point would), whatever the app does.
inline void UseUnprivilegedRemoval() {
  StoreFiles().remove = [real = StoreFiles().remove](const std::string& path, bool folder) {
    struct stat st {};
    const std::string parent = path.substr(0, path.rfind('/'));
    if (::stat(parent.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0) {
      errno = EACCES;
      return -1;
    }
    if (path.ends_with("/stuck")) {
      errno = EBUSY;
      return -1;
    }
    return real(path, folder);
  };
}

}  // namespace kavora::testing
