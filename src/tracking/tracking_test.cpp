// SPDX-License-Identifier: Apache-2.0
// The tracking task against two simulated cloud domains over real HTTPS (verification on), with a
// real database and keystore.
#include "tracking/tracking.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/cfs.hpp"
#include "const/api_const.hpp"
#include "core/clock.hpp"
#include "sim/cloud_sim.hpp"
#include "support/test_support.hpp"
#include "tracking/two_domains_test_fixture.hpp"

namespace quildo {
namespace {

constexpr const char* ALICE_DEVICE = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
constexpr const char* BOB_DEVICE = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// One opening of a user scope: its arguments, and the device reports both domains had received
// when it opened and when it closed.
struct ScopeOpening {
  std::string user;
  std::string domain;
  std::string device_id;
  std::thread::id thread;
  std::size_t reports_at_open = 0;
  std::size_t reports_at_close = 0;
};

class TrackingTest : public testing::TwoDomains {
 public:
  // The device reports received by both domains together, read when a scope opens and when it
  // closes.
  std::size_t reports() const { return a_.device_reports().size() + b_.device_reports().size(); }

  // A scope opener that records each opening and its closing.
  OpenUserScope recording_scopes() {
    // A null pointer with a deleter still runs the deleter when the last copy goes, so closing the
    // scope records the report count at that moment.
    return [this](const std::string& user, const std::string& domain, const std::string& device) {
      openings_.push_back({user, domain, device, std::this_thread::get_id(), reports(), 0});
      // An index is kept rather than a reference, because later push_backs can move the vector's
      // elements.
      const std::size_t index = openings_.size() - 1;
      return std::shared_ptr<void>(nullptr, [this, index](void*) { openings_[index].reports_at_close = reports(); });
    };
  }

  std::vector<ScopeOpening> openings_;
};

TEST_F(TrackingTest, NoUsersSendNothing) {
  Tracking tracking(bus_, services_.db(), services_.clouds(), recording_scopes());
  tracking.tick_active();
  EXPECT_TRUE(a_.requests().empty());
  EXPECT_TRUE(b_.requests().empty());
  EXPECT_TRUE(openings_.empty());
}

TEST_F(TrackingTest, EachUserReportsTheDeviceToItsOwnDomainInsideItsScope) {
  services_.sign_in(a_, a_.url_for("localhost"), "alice", ALICE_DEVICE, "tok-a");
  services_.sign_in(b_, "bob", BOB_DEVICE, "tok-b");
  Tracking tracking(bus_, services_.db(), services_.clouds(), recording_scopes());

  tracking.tick_active();

  ASSERT_EQ(a_.device_reports().size(), 1u);
  EXPECT_EQ(a_.device_reports()[0].uuid, ALICE_DEVICE);
  EXPECT_EQ(a_.device_reports()[0].user, "alice");
  ASSERT_EQ(b_.device_reports().size(), 1u);
  EXPECT_EQ(b_.device_reports()[0].uuid, BOB_DEVICE);
  EXPECT_EQ(b_.device_reports()[0].body["clientVersion"], "2.4.12.82");

  // One scope per user, in the order of the rows, open while that user's report went out.
  ASSERT_EQ(openings_.size(), 2u);
  struct Expected {
    const char* user;
    std::string domain;
    const char* device;
  } expected[] = {{"alice", "localhost:" + std::to_string(a_.port()), ALICE_DEVICE}, {"bob", "127", BOB_DEVICE}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].user);
    EXPECT_EQ(openings_[i].user, expected[i].user);
    EXPECT_EQ(openings_[i].domain, expected[i].domain);
    EXPECT_EQ(openings_[i].device_id, expected[i].device);
    EXPECT_EQ(openings_[i].thread, std::this_thread::get_id());
    // A count of i at opening and i+1 at closing shows that exactly this user's report went out
    // while its scope was open.
    EXPECT_EQ(openings_[i].reports_at_open, i);
    EXPECT_EQ(openings_[i].reports_at_close, i + 1);
  }

  // Every tick reports afresh, a user signed in meanwhile included.
  services_.sign_in(b_, b_.url_for("localhost"), "carol", "0f8fad5b-d9cb-469f-a165-70867728950e", "tok-c");
  tracking.tick_active();
  EXPECT_EQ(a_.device_reports().size(), 2u);
  EXPECT_EQ(b_.device_reports().size(), 3u);
}

TEST_F(TrackingTest, AFailedReportDoesNotStopTheOthers) {
  struct Case {
    const char* name;
    std::function<void(sim::CloudSim&)> fault;
    const char* logged;
  } cases[] = {
      {"a server error", [](sim::CloudSim& s) { s.inject(sim::ROUTE_DEVICE, sim::Fault::answer(500)); },
       "Cannot post device tracking info: 500"},
      {"an unreachable domain", [](sim::CloudSim& s) { s.go_offline(); }, "Cannot post device tracking info: "},
      {"an endless answer",
       [](sim::CloudSim& s) {
         // The body is four times the small-answer bound, so the client stops reading it and logs
         // the size error.
         s.inject(sim::ROUTE_DEVICE, sim::Fault::answer(200, {}, std::string(4 * MAX_SMALL_ANSWER_BYTES, ' ')));
       },
       "Cannot post device tracking info: The response body exceeds 65536 bytes"},
  };
  services_.sign_in(a_, "alice", ALICE_DEVICE, "tok-a");
  services_.sign_in(b_, "bob", BOB_DEVICE, "tok-b");
  Tracking tracking(bus_, services_.db(), services_.clouds());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    const std::size_t bob_before = b_.device_reports().size();
    c.fault(a_);
    tracking.tick_active();
    // The first domain is restored after each case so that the next case starts from a working
    // domain.
    a_.go_online();
    a_.clear_faults();
    EXPECT_EQ(b_.device_reports().size(), bob_before + 1);
    EXPECT_EQ(logs_.starting(c.logged).size(), 1u);
  }
}

TEST_F(TrackingTest, AUserWithoutADeviceIdIsNotReported) {
  // A row of an earlier version, made before device ids.
  ASSERT_TRUE(services_.db().add_cfs_user("alice", a_.url(), ""));
  services_.sign_in(b_, "bob", BOB_DEVICE, "tok-b");
  Tracking tracking(bus_, services_.db(), services_.clouds());
  tracking.tick_active();
  tracking.tick_active();
  EXPECT_TRUE(a_.requests().empty());
  EXPECT_EQ(b_.device_reports().size(), 2u);
  EXPECT_EQ(logs_.starting("uuid not found for user: alice cfs: " + a_.url()).size(), 2u) << "one line per tick";
}

}  // namespace
}  // namespace quildo
