// GoogleTest entry for the app's tests: a QCoreApplication exists for the whole run so
// that queued signals, timers and QThread hand-offs behave as they do in the app, and the
// process runs in its own test environment (app/testing/test_environment.h).
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "app/testing/test_environment.h"

int main(int argc, char** argv) {
  kavora::testing::TestEnvironment environment;
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
