// Sets or removes one environment variable for as long as it lives and then puts back
// what was there (removing it again when it was unset), so that a test failing halfway
// still leaves the process's environment as it found it.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace padwire::testing {

class ScopedEnv {
 public:
  // `value` nullptr: the variable is removed.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) saved_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace padwire::testing
