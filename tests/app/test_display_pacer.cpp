// How often the import page paints its progress: decided from the times given, no waiting.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "app/DisplayPacer.h"

namespace {

using quorapp::DisplayPacer;
using std::chrono::milliseconds;

// The pacer takes its times as arguments, so the steps give exact times and no case depends on how
// fast it runs. In the third case 41 is painted, so 76, only 35 ms later, is passed over, while
// 81, exactly 40 ms later, is due: the bound is inclusive.
TEST(DisplayPacer, PaintsTheFirstCheckpointThenOneAnInterval) {
  struct Step { int atMs; bool due; };
  struct Case { const char* what; int intervalMs; std::vector<Step> steps; };
  const Case cases[] = {
      {"first always, then once 40 ms have passed since the last painted", 40,
       {{0, true}, {10, false}, {39, false}, {40, true}, {79, false}, {80, true}}},
      {"the first checkpoint is painted whenever it comes", 40, {{5, true}, {20, false}, {46, true}}},
      {"the interval counts from the last painted, not from the last passed over", 40,
       {{0, true}, {35, false}, {41, true}, {76, false}, {81, true}}},
      {"zero paints every checkpoint", 0, {{0, true}, {0, true}, {1, true}}},
  };
  for (const Case& c : cases) {
    // A fresh pacer for each case, because Due answers from the last painted time it remembers.
    DisplayPacer pacer(milliseconds(c.intervalMs));
    const DisplayPacer::Clock::time_point start{};
    for (size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(pacer.Due(start + milliseconds(100000 + c.steps[i].atMs)), c.steps[i].due) << c.what << ", step " << i;
  }
}

}  // namespace
