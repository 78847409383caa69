// GoogleTest entry for the app's tests: a QCoreApplication exists for the whole run so
// that queued signals, timers and QThread hand-offs behave as they do in the app.
#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
