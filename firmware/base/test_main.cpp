// The GoogleTest entry of the library's tests: each test process runs with its own home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "firmware/base/test_process_home.h"

int main(int argc, char** argv) {
  padwire::testing::TestProcessHome home;
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
