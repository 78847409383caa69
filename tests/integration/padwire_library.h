// libpadwire.so opened as the desktop app opens it (dlopen), once per test program, and
// its exported functions looked up by name.
#pragma once

#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

namespace padwire::testutil {

struct OpenedLibrary {
  void* handle = nullptr;
  std::string error;  // dlerror() when the library did not open
};

// Stays open until the program ends: the library's tasks may outlive any one test.
inline const OpenedLibrary& PadwireLibrary() {
  static const OpenedLibrary opened = [] {
    OpenedLibrary lib;
    lib.handle = dlopen(PADWIRE_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    if (lib.handle == nullptr) lib.error = dlerror();
    return lib;
  }();
  return opened;
}

// The exported `name`, or null when the library has no such export (or did not open).
inline void* FindExport(const char* name) {
  void* handle = PadwireLibrary().handle;
  return handle == nullptr ? nullptr : dlsym(handle, name);
}

// Points `slot` at the exported `name`; a fatal test failure when it cannot.
template <typename F>
void BindExport(F*& slot, const char* name) {
  ASSERT_NE(PadwireLibrary().handle, nullptr) << PadwireLibrary().error;
  slot = reinterpret_cast<F*>(FindExport(name));
  ASSERT_NE(slot, nullptr) << name;
}

}  // namespace padwire::testutil
