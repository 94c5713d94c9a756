// SPDX-License-Identifier: Apache-2.0
// The server-settings task against two simulated cloud domains over real HTTPS (verification on),
// with a real database and keystore.
#include "tracking/server_settings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/cfs.hpp"
#include "const/api_const.hpp"
#include "core/clock.hpp"
#include "core/task.hpp"
#include "sim/cloud_sim.hpp"
#include "support/test_support.hpp"
#include "tracking/two_domains_test_fixture.hpp"

namespace quildo {
namespace {

using nlohmann::ordered_json;
using sim::Fault;

// How one domain answers a settings request.
struct Answer {
  // Set by the factories below: a document for the settings route, a fault that answers in place
  // of the route, or offline for no answer at all.
  std::optional<ordered_json> document{};  // served by the route
  std::optional<Fault> fault{};            // instead of the route
  bool offline = false;

  static Answer rate(double r) { return {ordered_json{{"settings", {{"sentrySampleRate", r}}}}}; }
  static Answer doc(ordered_json d) { return {std::move(d)}; }
  // A raw 200 body injected as a fault, so text that is not JSON, or that is oversized, reaches
  // the client unchanged.
  static Answer body(std::string text) { return {std::nullopt, Fault::answer(200, {}, std::move(text))}; }
  static Answer status(int s) { return {std::nullopt, Fault::answer(s)}; }
  static Answer unreachable() { return {std::nullopt, std::nullopt, true}; }
};

// {"settings": [[[ ... ]]]} nested `depth` deep.
std::string deeply_nested(std::size_t depth) {
  // For depth 3 this gives {"settings": [[[]]]}; the case below uses 30000 levels.
  return "{\"settings\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
}

class ServerSettingsTest : public testing::TwoDomains {
 public:
  void sign_in_both() {
    services_.sign_in(a_, "alice", "1b4e28ba-2fa1-41d2-883f-0016d3cca427", "tok-a");
    services_.sign_in(b_, "bob", "7c9e6679-7425-40de-944b-e07fc1f90ae7", "tok-b");
  }
  // Faults are cleared and the domain is brought back online first, so nothing from the previous
  // case carries over. Without a document, an empty settings object is served, which names no
  // rate.
  static void answer(sim::CloudSim& cloud, const Answer& a) {
    cloud.clear_faults();
    if (a.offline) {
      cloud.go_offline();
      return;
    }
    if (!cloud.online()) cloud.go_online();
    cloud.set_settings_document(a.document.value_or(ordered_json{{"settings", ordered_json::object()}}));
    if (a.fault) cloud.inject(sim::ROUTE_SETTINGS, *a.fault);
  }
  ServerSettings make_handler() {
    // No scope opener is passed, and every applied rate is recorded in applied_ for the cases to
    // compare.
    return ServerSettings(bus_, services_.db(), services_.clouds(), [this](double rate) { applied_.push_back(rate); });
  }

  std::vector<double> applied_;
};

TEST_F(ServerSettingsTest, NoUsersAskNothingAndApplyNothing) {
  ServerSettings settings = make_handler();
  settings.tick_active();
  EXPECT_TRUE(a_.requests().empty());
  EXPECT_TRUE(applied_.empty());
}

TEST_F(ServerSettingsTest, TheLowestSoundRateOfAllDomainsIsApplied) {
  const std::string refusal = "Ignoring the server settings of ";
  const std::string not_fetched = "Failed while getting server settings: ";
  struct Case {
    const char* name;
    Answer a;
    Answer b;
    std::optional<double> applied;
    // Compared by address with the two strings above, so a case picks which line it expects
    // without the prefixes being compared.
    const std::string* logged;  // the one line said about a refused answer, if any
  } cases[] = {
      {"two rates", Answer::rate(0.5), Answer::rate(0.1), 0.1, nullptr},
      {"one domain fails", Answer::rate(0.5), Answer::status(500), 0.5, nullptr},
      {"one domain is unreachable", Answer::unreachable(), Answer::rate(0.5), 0.5, &not_fetched},
      {"the bounds are rates", Answer::rate(0.0), Answer::rate(1.0), 0.0, nullptr},
      {"integers are rates", Answer::doc({{"settings", {{"sentrySampleRate", 1}}}}), Answer::rate(0.75), 0.75, nullptr},
      {"one domain names no rate", Answer::doc({{"settings", {{"other", 1}}}}), Answer::rate(1.0), 1.0, nullptr},
      {"settings without a rate", Answer::doc({{"settings", {{"other", 1}}}}),
       Answer::doc({{"settings", ordered_json::object()}}), std::nullopt, nullptr},
      {"a rate above 1", Answer::rate(2.0), Answer::doc({{"settings", ordered_json::object()}}), std::nullopt,
       &refusal},
      {"a rate above 1 beside a sound one", Answer::rate(2.0), Answer::rate(0.4), 0.4, &refusal},
      {"a negative rate", Answer::rate(-0.5), Answer::rate(0.3), 0.3, &refusal},
      {"a rate in text", Answer::doc({{"settings", {{"sentrySampleRate", "0.2"}}}}), Answer::rate(0.4), 0.4, &refusal},
      {"a rate of null", Answer::doc({{"settings", {{"sentrySampleRate", nullptr}}}}), Answer::rate(0.4), 0.4,
       &refusal},
      {"a body that is not JSON", Answer::body("<html>Service Unavailable</html>"), Answer::rate(0.3), 0.3, &refusal},
      {"an answer without settings", Answer::doc({{"sentrySampleRate", 0.01}}), Answer::rate(0.3), 0.3, &refusal},
      {"settings that are not an object", Answer::doc({{"settings", "sentrySampleRate=0.01"}}), Answer::rate(0.3), 0.3,
       &refusal},
      {"a deeply nested body", Answer::body(deeply_nested(30000)), Answer::rate(0.3), 0.3, &refusal},
      {"a huge body",
       Answer::body(R"({"settings": {"sentrySampleRate": 0.01, "pad": ")" +
                    std::string(2 * MAX_SMALL_ANSWER_BYTES, 'x') + "\"}}"),
       Answer::rate(0.3), 0.3, &not_fetched},
  };
  sign_in_both();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh handler, so each row's refusal is its first.
    ServerSettings settings = make_handler();
    answer(a_, c.a);
    answer(b_, c.b);
    applied_.clear();
    logs_.clear();
    settings.tick_active();
    EXPECT_EQ(applied_, c.applied ? std::vector<double>{*c.applied} : std::vector<double>{});
    // Refusal lines must be exactly one for refusal cases and none for every other case, including
    // the not-fetched ones, whose own line is checked next.
    EXPECT_EQ(logs_.starting(refusal).size(), c.logged == &refusal ? 1u : 0u);
    if (c.logged != nullptr) {
      EXPECT_EQ(logs_.starting(*c.logged).size(), 1u);
    }
    // The second domain must be asked once per case whatever the first one answered.
    EXPECT_EQ(b_.requests_of(sim::ROUTE_SETTINGS).size(), 1u) << "the second domain was asked all the same";
    b_.clear_requests();
  }
}

// The steps trace _refuse: repeats of a reason add no line, a new reason adds one, and a sound
// answer in between lets the same reason be logged again.
TEST_F(ServerSettingsTest, ARefusalIsLoggedOnceUntilTheDomainAnswersSoundly) {
  sign_in_both();
  answer(b_, Answer::rate(0.5));
  ServerSettings settings = make_handler();
  const std::string refusal = "Ignoring the server settings of " + a_.url();

  struct Step {
    const char* name;
    Answer a;
    std::size_t lines;  // refusal lines of the first domain so far
  } steps[] = {
      {"garbage", Answer::body("garbage"), 1},
      {"the same garbage", Answer::body("garbage"), 1},
      {"and again", Answer::body("garbage"), 1},
      {"a rate out of range", Answer::rate(7), 2},
      {"the same rate", Answer::rate(7), 2},
      {"a sound answer", Answer::rate(0.2), 2},
      {"garbage once more", Answer::body("garbage"), 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    answer(a_, s.a);
    settings.tick_active();
    auto lines = logs_.starting(refusal);
    EXPECT_EQ(lines.size(), s.lines);
    for (const auto& line : lines) EXPECT_EQ(line.level, log::LEVEL_WARNING);
  }
  // Every tick applied what the sound domains asked for.
  EXPECT_EQ(applied_, (std::vector<double>{0.5, 0.5, 0.5, 0.5, 0.5, 0.2, 0.5}));
}

TEST_F(ServerSettingsTest, TheTaskAsksOneSecondAfterStartThenEveryHalfHour) {
  sign_in_both();
  answer(a_, Answer::rate(0.25));
  answer(b_, Answer::rate(0.5));
  ManualClock clock;
  ServerSettings settings = make_handler();
  BackgroundTask task(bus_, settings, periodic(1800, 1, 0), {}, "SERVER_SETTINGS", clock);
  task.subscribe();
  bus_.start();
  auto asked = [&] { return a_.requests_of(sim::ROUTE_SETTINGS).size(); };
  auto advance = [&](double seconds) {
    // Waiting until the task sleeps on the manual clock keeps an advance from happening before the
    // task starts waiting.
    ASSERT_TRUE(testing::eventually([&] { return clock.waiters() > 0; }));
    clock.advance(seconds);
  };
  advance(1);
  ASSERT_TRUE(a_.wait_for_requests(sim::ROUTE_SETTINGS, 1));
  ASSERT_TRUE(testing::eventually([&] { return applied_.size() == 1; }));
  EXPECT_EQ(applied_[0], 0.25);
  // The first tick ran at t=1, so the next is due at 1801. Moving to 1800 and then by 0 shows that
  // no request comes early.
  advance(1799);
  advance(0);
  EXPECT_EQ(asked(), 1u);
  // Paused for an outage, a due tick does nothing; resumed, the next one comes on schedule.
  bus_.publish("pause");
  // At t=1801 the tick is due but the task is paused, so the count stays at 1. Resuming and moving
  // by 1800 brings the next request.
  advance(1);
  advance(0);
  EXPECT_EQ(asked(), 1u);
  bus_.publish("resume");
  advance(1800);
  ASSERT_TRUE(a_.wait_for_requests(sim::ROUTE_SETTINGS, 2));
  bus_.exit();
}

}  // namespace
}  // namespace quildo
