/*
 * Runs the tests inside one application object, offscreen unless the environment names another
 * platform.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/QuorApplication.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  quorapp::QuorApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
