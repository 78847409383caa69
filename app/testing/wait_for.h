#pragma once

#include <QTest>

namespace kavora::testing {

// Runs the event loop until `done` holds; the bound is generous for loaded machines.
template <typename F>
bool WaitFor(F done, int timeout_ms = 30000) {
  return QTest::qWaitFor(done, timeout_ms);
}

}  // namespace kavora::testing
