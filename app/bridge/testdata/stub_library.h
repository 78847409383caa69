// Test access to the scripted stand-in library (testdata/padwire_stub.cpp).
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <algorithm>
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
  // The calls so far, one entry each.
  QStringList callList() const { return calls().split(u';', Qt::SkipEmptyParts); }
};

// The calls as a sorted list: for comparing what was called where the order is free.
inline QStringList sortedCalls(QStringList calls) {
  std::sort(calls.begin(), calls.end());
  return calls;
}

// The orders within a start that matter, as a description of the first one broken (empty
// when all hold): the server is configured and any old advertisement stopped before
// StartUDP; it is advertised and its certificate read only after StartUDP; a failed
// advertisement is undone by StopUDP after it.
inline QString startOrderFault(const QStringList& calls) {
  auto name = [](const QString& call) { return call.section(u'(', 0, 0); };
  qsizetype udp = -1, multicast = -1;
  for (qsizetype i = 0; i < calls.size(); ++i) {
    if (name(calls[i]) == QLatin1String("StartUDP")) udp = i;
    if (name(calls[i]) == QLatin1String("StartMulticast")) multicast = i;
  }
  if (udp < 0) return QStringLiteral("no StartUDP");
  bool stopped_before = false;
  for (qsizetype i = 0; i < calls.size(); ++i) {
    const QString n = name(calls[i]);
    if (n.startsWith(QLatin1String("Set")) && i > udp) return calls[i] + " after StartUDP";
    if (n == QLatin1String("StopMulticast") && i < udp) {
      // A second stop belongs after a failed StartUDP.
      if (stopped_before) return QStringLiteral("StopMulticast twice before StartUDP");
      stopped_before = true;
    }
    if ((n == QLatin1String("StartMulticast") || n == QLatin1String("GetCertFingerprint")) &&
        i < udp) {
      return calls[i] + " before StartUDP";
    }
    if (n == QLatin1String("StopUDP") && i < multicast) return "StopUDP before StartMulticast";
  }
  if (!stopped_before) return QStringLiteral("no StopMulticast before StartUDP");
  return {};
}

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
