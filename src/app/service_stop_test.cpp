// SPDX-License-Identifier: Apache-2.0
#include "app/service_stop.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quildo {
namespace {

TEST(ServiceStop, TheStopRunsOnceWhenBothARequestAndTheServiceAreThere) {
  // Each case replays its steps in order and lists every reason the action ran for, so both a
  // missing stop and a repeated stop fail the check.
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // "attach", "detach" or a reason to request
    std::vector<std::string> stops;  // the reasons the action ran for
  } cases[] = {
      {"a signal while the service runs", {"attach", "SIGTERM"}, {"SIGTERM"}},
      {"a signal during start-up stops the service once it exists", {"SIGINT", "attach"}, {"SIGINT"}},
      {"a second signal does not stop twice", {"attach", "SIGINT", "SIGTERM"}, {"SIGINT"}},
      {"two signals during start-up", {"SIGTERM", "SIGINT", "attach"}, {"SIGTERM"}},
      {"nothing without a request", {"attach", "detach"}, {}},
      {"a signal after the services are gone", {"attach", "detach", "SIGTERM"}, {}},
      {"an attach after the detach does not revive it", {"detach", "SIGTERM", "attach"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object is made for each case, since done_ left over from one case would otherwise
    // silence the next.
    ServiceStop stop;
    std::vector<std::string> stops;
    for (const std::string& step : c.steps) {
      if (step == "attach") {
        stop.attach([&stops](std::string_view reason) { stops.emplace_back(reason); });
      } else if (step == "detach") {
        stop.detach();
      } else {
        // A step that is neither "attach" nor "detach" is taken as the reason of a request.
        stop.request(step);
      }
    }
    // Comparing whole vectors checks both the count and the order of the stops.
    EXPECT_EQ(stops, c.stops);
  }
}

}  // namespace
}  // namespace quildo
