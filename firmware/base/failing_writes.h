// For tests: while a FailingWrites lives, every WriteFileAtomic fails at its rename, as
// on a full or read-only disk, and the target keeps what it held.
#pragma once

#include <cerrno>

#include "firmware/base/atomic_file.h"

namespace padwire::testutil {

class FailingWrites {
 public:
  FailingWrites() {
    testing::SetRenameHook([](const char*, const char*) {
      errno = EIO;
      return -1;
    });
  }
  ~FailingWrites() { testing::SetRenameHook(nullptr); }
  FailingWrites(const FailingWrites&) = delete;
  FailingWrites& operator=(const FailingWrites&) = delete;
};

}  // namespace padwire::testutil
