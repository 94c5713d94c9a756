// SPDX-License-Identifier: Apache-2.0
// scenario_runner: runs seeded no-lost-edit schedules and prints every failing seed with the command
// that replays it.
//
//   scenario_runner --seed N --count M [--verbose] [--stop] [--without-later-faults]
//
// Exit code 0 when every schedule kept every edit, 1 otherwise.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <iostream>

#include "scenario/scenario.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Runs seeded schedules of edits, cloud faults and restarts and checks that no edit is lost"};
  std::uint64_t seed = 1;
  std::uint64_t count = 1000;
  bool verbose = false;
  bool stop = false;
  bool without_later = false;
  app.add_option("--seed", seed, "first seed");
  app.add_option("--count", count, "number of schedules (seeds seed, seed+1, ...)");
  app.add_flag("--verbose", verbose, "print every schedule step by step, with the log");
  app.add_flag("--stop", stop, "stop at the first failing schedule");
  app.add_flag("--without-later-faults", without_later,
               "leave out the faults of the second stream (the schedules of seeds found before it)");
  CLI11_PARSE(app, argc, argv);

  // One Runner serves every seed, so its figures sum over the whole run; it forks for killed
  // ticks, so it lives on this single thread.
  quildo::scenario::Runner runner;
  const auto started = std::chrono::steady_clock::now();
  // Seeds run one after another from --seed: with --seed 5 --count 3 the schedules are 5, 6 and 7.
  for (std::uint64_t i = 0; i < count; ++i) {
    // The verbose flag also sets keep_trace, so a passing schedule brings back a trace only when
    // it will be printed.
    const quildo::scenario::Outcome outcome = runner.run(seed + i, verbose, !without_later);
    if (verbose || !outcome.problems.empty()) {
      for (const std::string& line : outcome.trace) std::cout << line << "\n";
    }
    if (!outcome.problems.empty()) {
      for (const std::string& p : outcome.problems) std::cout << "seed " << outcome.seed << ": " << p << "\n";
      // std::endl flushes the stream, so the replay line is written out before the next schedule
      // starts.
      std::cout << "replay: " << quildo::scenario::replay_command(outcome.seed) << std::endl;
      if (stop) break;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << quildo::scenario::format_figures(runner.figures(), seconds);
  // The exit code comes from the runner's failed count, not from this loop, so a run cut short by
  // --stop still ends with 1.
  return runner.figures().failed == 0 ? 0 : 1;
}
