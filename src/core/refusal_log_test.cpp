// SPDX-License-Identifier: Apache-2.0
#include "core/refusal_log.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quildo {
namespace {

TEST(RefusalLog, OneLinePerKindAndIntervalWithTheCountLeftOut) {
  ManualClock clock;
  RefusalLog log(clock, 60);
  struct Step {
    double advance;
    std::string kind;
    std::optional<std::size_t> admitted;
  };
  const std::vector<Step> steps = {
      {0, "untrusted", 0},              // the first one is written
      {0, "untrusted", std::nullopt},   // the same kind at once is left out
      {30, "untrusted", std::nullopt},  // still within the interval
      {0, "queue full", 0},             // another kind has its own interval
      {30, "untrusted", 2},             // the interval has passed: written, two left out
      {1, "untrusted", std::nullopt},
      {120, "untrusted", 1},
      {0, "queue full", 0},  // its interval passed long ago, nothing left out meanwhile
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    clock.advance(steps[i].advance);
    EXPECT_EQ(log.admit(steps[i].kind), steps[i].admitted);
  }
  EXPECT_EQ(left_out_note(0), "");
  EXPECT_EQ(left_out_note(3), " (and 3 more like it)");
}

// With a burst, the first lines of an interval are all written; the next interval's first line
// carries the count of those left out.
TEST(RefusalLog, ABurstOfLinesPerInterval) {
  ManualClock clock;
  RefusalLog log(clock, 60, 3);
  std::vector<std::optional<std::size_t>> seen;
  for (int i = 0; i < 5; ++i) seen.push_back(log.admit("origin"));
  EXPECT_EQ(seen, (std::vector<std::optional<std::size_t>>{0, 0, 0, std::nullopt, std::nullopt}));
  clock.advance(59);
  EXPECT_EQ(log.admit("origin"), std::nullopt);
  clock.advance(1);
  EXPECT_EQ(log.admit("origin"), std::optional<std::size_t>(3));
  EXPECT_EQ(log.admit("origin"), std::optional<std::size_t>(0));
}

TEST(RefusalLog, KindsAreBounded) {
  ManualClock clock;
  RefusalLog log(clock, 60);
  for (std::size_t i = 0; i < 3 * RefusalLog::MAX_KINDS; ++i) {
    clock.advance(1);
    EXPECT_EQ(log.admit("kind " + std::to_string(i)), std::optional<std::size_t>(0));
  }
  // The oldest kinds were forgotten: a repeat of one is written as if it were new.
  EXPECT_EQ(log.admit("kind 0"), std::optional<std::size_t>(0));
}

}  // namespace
}  // namespace quildo
