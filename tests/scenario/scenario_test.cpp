// SPDX-License-Identifier: Apache-2.0
// The seeded no-lost-edit schedules in CI: a few thousand in a release build, fewer under the
// sanitizers (QUILDO_SCENARIO_COUNT overrides the count, QUILDO_SCENARIO_SEED the first seed), and
// the seeds that once showed a fault.
#include "scenario/scenario.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace quildo::scenario {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t DEFAULT_COUNT = 200;
#elif defined(NDEBUG)
constexpr std::uint64_t DEFAULT_COUNT = 2000;
#else
constexpr std::uint64_t DEFAULT_COUNT = 300;
#endif

std::uint64_t from_env(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

void expect_no_problem(const Outcome& outcome) {
  if (outcome.problems.empty()) return;
  std::string text;
  for (const std::string& line : outcome.trace) text += line + "\n";
  for (const std::string& p : outcome.problems) text += "seed " + std::to_string(outcome.seed) + ": " + p + "\n";
  ADD_FAILURE() << text << "replay: " << replay_command(outcome.seed);
}

class ScenarioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runner_ = new Runner(); }
  static void TearDownTestSuite() {
    delete runner_;
    runner_ = nullptr;
  }
  static Runner* runner_;
};
Runner* ScenarioTest::runner_ = nullptr;

// Seeds whose schedules lose an edit when one of the processing pass's safeguards is missing;
// they stay here whatever range the random test covers. They were found before the second stream
// of faults existed and replay without it.
TEST_F(ScenarioTest, SeedsThatLoseAnEditWithoutASafeguard) {
  const struct {
    std::uint64_t seed;
    const char* safeguard;
  } cases[] = {
      {13, "deletion compares the copy's digest: two saves in one second after an upload"},
      {16, "deletion compares the copy's digest: two saves in one second after an upload"},
      {238, "deletion compares the copy's digest: the last piece of a save in several writes"},
      {802, "uploads do not follow redirects"},
      {833, "uploads do not follow redirects"},
      {663, "a give-up whose rescue failed keeps the folder (a copy named like a temporary file)"},
      {1194, "a give-up whose rescue failed keeps the folder (a copy named like a temporary file)"},
      {924, "the upload snapshot is never the local copy itself"},
      {996, "the upload snapshot is never the local copy itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.seed) + ": " + c.safeguard);
    expect_no_problem(runner_->run(c.seed, false, false));
  }
}

// Seeds whose schedules break a rule of the edit life when its safeguard is missing; they stay
// here whatever range the random test covers.
TEST_F(ScenarioTest, SeedsThatBreakTheEditLifeWithoutASafeguard) {
  const struct {
    std::uint64_t seed;
    const char* safeguard;
  } cases[] = {
      {154, "nothing is deleted after a walk that met a vanished scratch folder"},
      {67, "a rescue whose source cannot be removed leaves no Desktop copy behind"},
      {217, "a database failure after an accepted upload never gives the session up"},
      {13, "a give-up waits for the application to close the file"},
      {57, "an unlock clears the lock-refresh record, so a reopened file is locked at once"},
      {59, "the wait for the web page runs on the monotonic clock (the wall clock jumps forward)"},
      {103864, "a pass without an answer of the cloud (an emptied copy after an outage) is no failed pass"},
      {105761, "a pass without an answer of the cloud (an emptied copy after an outage) is no failed pass"},
      {105828, "no new lock while the row that records it cannot be written (then a restart)"},
      {105717, "the start-up sweep keeps the row of a folder its deletion kept (a scratch folder vanished)"},
      {211138, "a lock restored from a row is renewed before the first upload (its unlock went unrecorded)"},
      {326362, "a session given up while open is not given up again (its cloud stays unreachable)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.seed) + ": " + c.safeguard);
    expect_no_problem(runner_->run(c.seed));
  }
}

// A failing seed is worth something only if it replays: the same seed makes the same schedule
// with the same outcome, whatever ran before it in the process.
TEST_F(ScenarioTest, ASeedReplaysItsSchedule) {
  auto steps = [](const Outcome& outcome) {
    std::vector<std::string> lines;
    for (const std::string& line : outcome.trace) {
      if (line.find("    log: ") == std::string::npos) lines.push_back(line);
    }
    return lines;
  };
  const std::vector<std::string> first = steps(runner_->run(91, true));
  runner_->run(92);
  const std::vector<std::string> again = steps(runner_->run(91, true));
  EXPECT_GT(first.size(), 10u);
  EXPECT_EQ(first, again);
}

TEST_F(ScenarioTest, RandomSchedulesLoseNoEdit) {
  const std::uint64_t first = from_env("QUILDO_SCENARIO_SEED", 1);
  const std::uint64_t count = from_env("QUILDO_SCENARIO_COUNT", DEFAULT_COUNT);
  const auto started = std::chrono::steady_clock::now();
  Figures before = runner_->figures();
  for (std::uint64_t seed = first; seed < first + count; ++seed) expect_no_problem(runner_->run(seed));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << format_figures(runner_->figures(), seconds);
  EXPECT_EQ(runner_->figures().schedules - before.schedules, count);
}

}  // namespace
}  // namespace quildo::scenario
