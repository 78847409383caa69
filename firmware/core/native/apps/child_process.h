// Running a helper program from an argument list (never a shell): posix_spawn, its own
// process group, descriptors close-on-exec, standard input from /dev/null.
#pragma once

#include <string>
#include <vector>

#include "firmware/base/deadline.h"
#include "firmware/base/error.h"

namespace padwire::core::native::apps {

struct ChildOptions {
  bool capture_stdout = false;
  size_t max_output = 64 * 1024;  // captured bytes beyond this are read and dropped
  // At the deadline: kill the child's whole group (true) or only the child (false, for
  // launchers whose started program stays in that group).
  bool kill_group = true;
};

struct ChildResult {
  std::string output;
};

// Runs argv[0] (looked up in PATH when it has no "/") and waits for it until `deadline`.
// Errors: the start failure, "exit status N", "signal: N", or the deadline's error after
// the child was killed and reaped.
Result<ChildResult> RunChild(const std::vector<std::string>& argv, const Deadline& deadline,
                             const ChildOptions& options = {});

}  // namespace padwire::core::native::apps
