// How often the import page repaints its progress: decided from the times given, no waiting.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "app/DisplayPacer.h"

namespace {

using quorapp::DisplayPacer;
using std::chrono::milliseconds;

TEST(DisplayPacer, ShowsTheFirstCheckpointThenOneAnIntervalAndKnowsWhatWasPassedOver) {
  struct Step { int atMs; bool due; bool flushAfter; };
  struct Case { const char* what; int intervalMs; std::vector<Step> steps; };
  const Case cases[] = {
      {"first always, then once 40 ms have passed since the last shown", 40,
       {{0, true, false}, {10, false, false}, {39, false, false}, {40, true, false}, {79, false, false}, {80, true, false}}},
      {"a checkpoint passed over is pending until flushed, once", 40,
       {{5, true, false}, {20, false, true}, {30, false, false}, {44, false, false}, {46, true, false}}},
      {"the interval counts from the last shown, not from the last passed over", 40,
       {{0, true, false}, {35, false, false}, {41, true, false}, {76, false, false}, {81, true, false}}},
      {"zero shows every checkpoint", 0, {{0, true, false}, {0, true, false}, {1, true, false}}},
  };
  for (const Case& c : cases) {
    DisplayPacer pacer(milliseconds(c.intervalMs));
    const DisplayPacer::Clock::time_point start{};
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(pacer.Due(start + milliseconds(100000 + s.atMs)), s.due) << c.what << ", step " << i;
      if (s.flushAfter) {
        EXPECT_TRUE(pacer.Flush()) << c.what << ", step " << i;
        EXPECT_FALSE(pacer.Flush()) << c.what << ": flushed once";
      }
    }
  }
}

TEST(DisplayPacer, NothingIsPendingWhenTheLastCheckpointWasShownOrThereWasNone) {
  DisplayPacer none(milliseconds(40));
  EXPECT_FALSE(none.Flush());
  DisplayPacer shown(milliseconds(40));
  const DisplayPacer::Clock::time_point t{};
  EXPECT_TRUE(shown.Due(t));
  EXPECT_FALSE(shown.Due(t + milliseconds(1)));
  EXPECT_TRUE(shown.Due(t + milliseconds(40)));
  EXPECT_FALSE(shown.Flush()) << "the last checkpoint was shown";
}

}  // namespace
