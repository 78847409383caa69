// Test access to the scripted stand-in library (testdata/padwire_stub.cpp).
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QString>
#include <cstdlib>
#include <ostream>

// Readable QString values in test failures.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace kavora::testing {

struct StubLibrary {
  void (*Reset)();
  void (*Set)(const char*, int);
  void (*QueueEvent)(const char*);
  char* (*Calls)();
  int (*TextsOutstanding)();

  QString calls() const {
    char* text = Calls();
    QString out = QString::fromUtf8(text);
    std::free(text);
    return out;
  }
};

// The stub as the worker sees it: opening the same path gives the same instance.
inline StubLibrary& stubLibrary() {
  static StubLibrary s = [] {
    void* h = dlopen(KAVORA_STUB_LIB, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(h, nullptr) << dlerror();
    StubLibrary out{};
    out.Reset = reinterpret_cast<void (*)()>(dlsym(h, "StubReset"));
    out.Set = reinterpret_cast<void (*)(const char*, int)>(dlsym(h, "StubSet"));
    out.QueueEvent = reinterpret_cast<void (*)(const char*)>(dlsym(h, "StubQueueEvent"));
    out.Calls = reinterpret_cast<char* (*)()>(dlsym(h, "StubCalls"));
    out.TextsOutstanding = reinterpret_cast<int (*)()>(dlsym(h, "StubTextsOutstanding"));
    return out;
  }();
  return s;
}

}  // namespace kavora::testing
