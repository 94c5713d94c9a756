// SPDX-License-Identifier: Apache-2.0
// End-to-end tests of crash reporting: the installed quildo executable reports its error records
// to the simulator's Sentry endpoint over HTTPS (verification on), with the DSN and the CA of a
// development build's test settings.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/cloud_sim.hpp"
#include "sim/sentry_routes.hpp"
#include "support/quildo_service.hpp"
#include "support/test_support.hpp"

namespace quildo::testing {
namespace {

const std::string UNKNOWN_DEVICE = "00000000-0000-4000-8000-000000000000";

class SentryE2E : public ::testing::Test {
 protected:
  void SetUp() override { sim_.start(); }
  void TearDown() override { sim_.stop(); }

  // Starts quildo reporting to the simulator; `env` adds to the environment.
  void start(std::map<std::string, std::string> env = {}) {
    env["QUILDO_TEST_SENTRY_DSN"] = endpoint_.dsn("42");
    env["QUILDO_TEST_CA_FILE"] = dev_root_ca().string();
    ASSERT_TRUE(service_.start(true, env)) << service_.failure();
  }
  // An error record in the service: a sign-in for a device that no user has.
  void raise_error_record() {
    const HttpAnswer o =
        service_.call("GET", "/quildo/oauth?access_token=x&device_id=" + UNKNOWN_DEVICE + "&redirect_url=/app");
    ASSERT_EQ(o.status, 404) << o.error;
  }
  void terminate() {
    service_.call("POST", "/quildo/terminate");
    ASSERT_EQ(service_.wait(30), std::optional<int>(0)) << service_.console();
  }

  sim::CloudSim sim_;
  sim::SentryEndpoint endpoint_{sim_};
  QuildoService service_;
};

// In "qa" every error record is sent; the last, forced pass of the stopping bus sends what the
// minute's pass has not.
TEST_F(SentryE2E, InQaAnErrorRecordReachesTheEndpointWhenTheServiceStops) {
  start({{"ZT_SENTRY_ENV", "qa"}});
  raise_error_record();
  terminate();

  const auto receipts = endpoint_.receipts();
  ASSERT_EQ(receipts.size(), 1u) << read_file(service_.log_dir() / "error.log");
  EXPECT_EQ(receipts[0].endpoint, "store");
  EXPECT_EQ(receipts[0].status, 200);
  const auto event = nlohmann::json::parse(receipts[0].body);
  EXPECT_EQ(event["logentry"]["formatted"], "Device was not found for '" + UNKNOWN_DEVICE + "'");
  EXPECT_EQ(event["logger"], "CLIENT");
  EXPECT_EQ(event["environment"], "qa");
  EXPECT_EQ(event["release"], "2.4.12");
  EXPECT_EQ(event["tags"]["build_ver"], "2.4.12.82");
  EXPECT_TRUE(event["tags"].contains("start_time"));
  EXPECT_TRUE(event["contexts"]["platform"].contains("arch"));
  EXPECT_EQ(event["extra"]["process_name"], "quildo");
  EXPECT_FALSE(event["extra"]["thread_name"].get<std::string>().empty());
  const std::string error_log = read_file(service_.log_dir() / "error.log");
  EXPECT_NE(error_log.find("Updating sentry sample rate to 1.0 (init)"), std::string::npos);
  EXPECT_NE(error_log.find("Started UTIL task"), std::string::npos);
}

// In "prod" the rate stays 0.0 until a cloud domain asks for one: nothing leaves the machine.
TEST_F(SentryE2E, InProdNothingIsSentWithoutARate) {
  start();
  raise_error_record();
  terminate();
  EXPECT_TRUE(sim_.requests_of(sim::ROUTE_SENTRY_STORE).empty());
  EXPECT_TRUE(sim_.requests_of(sim::ROUTE_SENTRY_ENVELOPE).empty());
  EXPECT_EQ(read_file(service_.log_dir() / "error.log").find("Updating sentry sample rate"), std::string::npos);
}

}  // namespace
}  // namespace quildo::testing
