// SPDX-License-Identifier: Apache-2.0
#include "core/thread_guard.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "support/test_support.hpp"

namespace quildo {
namespace {

// What escapes a guarded body on a real thread is logged and the process goes on; the owner's
// answer decides between running the body again and ending the thread.
TEST(ThreadGuard, EscapesAreLoggedAndTheOwnerDecides) {
  testing::TempDir logs;
  log::init(logs.path(), log::LEVEL_DEBUG, false);
  struct Case {
    std::string name;
    int failures;  // the body fails this many times before it returns
    int repeats;   // `again` answers true this many times
    int runs;      // expected runs of the body
    bool has_again;
  };
  const std::vector<Case> cases = {
      {"no failure", 0, 0, 1, true},
      {"ends after the first failure without again", 3, 0, 1, false},
      {"runs again until it returns", 2, 5, 3, true},
      {"ends when the owner says so", 5, 2, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int runs = 0;
    int asked = 0;
    std::function<bool()> again;
    if (c.has_again) again = [&] { return ++asked <= c.repeats; };
    std::thread t([&] {
      guard_thread_body(
          "GUARDED",
          [&] {
            ++runs;
            if (runs <= c.failures) {
              if (runs % 2 == 0) throw 42;  // not even a std::exception
              throw std::runtime_error("boom " + std::to_string(runs));
            }
          },
          again);
    });
    t.join();
    EXPECT_EQ(runs, c.runs);
  }
  log::shutdown();
  const std::string errors = testing::read_file(logs / "error.log");
  EXPECT_NE(errors.find("Thread GUARDED failed"), std::string::npos);
  EXPECT_NE(errors.find("boom 1"), std::string::npos);
}

}  // namespace
}  // namespace quildo
