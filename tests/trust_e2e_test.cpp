// SPDX-License-Identifier: Apache-2.0
// End-to-end tests of the cross-origin hook and the domain signature check: the installed quildo
// executable runs with a temporary HOME and fetches domain statements from the cloud simulator
// (its https origin plays the cloud domain, and config.txt names it as the statement server).
// Quildo trusts the simulator's development CA through the test settings of a development build;
// certificate verification stays on.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_config.hpp"
#include "sim/cloud_sim.hpp"
#include "sim/signatures.hpp"
#include "state/db.hpp"
#include "support/quildo_service.hpp"
#include "support/test_support.hpp"

namespace quildo::testing {
namespace {

const std::string DEFAULT_ERROR_BODY =
    R"({"status": "failure", "errors": [{"code": "UNKNOWN_ERROR", "msg": "Encountered an unexpected error which prevented fulfilling the request"}]})";

class Trust : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<sim::CloudSim>();
    sim_->start();
    origin_ = sim_->url();  // "https://127.0.0.1:<port>"
    service_.write_config("server = 127.0.0.1:" + std::to_string(sim_->port()) + "\n");
  }

  void TearDown() override { sim_->stop(); }

  std::filesystem::path config_dir() const { return service_.config_dir(); }
  std::string error_log() const { return read_file(service_.log_dir() / "error.log"); }

  // Starts quildo, trusting the simulator's development CA for statement fetches.
  void start() {
    const std::map<std::string, std::string> env = {
        {"QUILDO_TEST_CA_FILE", dev_root_ca().string()},
        {"QUILDO_TEST_SIGNATURE_PORT", std::to_string(sim_->port())},
        // Each case fetches the simulator's statement afresh instead of finding its host's
        // failure remembered from the case before.
        {"QUILDO_TEST_FETCH_FAILURE_MEMORY", "0"},
    };
    ASSERT_TRUE(service_.start(true, env)) << service_.failure();
  }

  HttpAnswer call(const std::string& method, const std::string& target, std::map<std::string, std::string> headers = {},
                  std::optional<std::string> body = std::nullopt) {
    return service_.call(method, target, headers, body);
  }

  // A browser's preflight for a JSON POST to /quildo/edit from a page on `origin`.
  HttpAnswer preflight(const std::string& origin) {
    return call("OPTIONS", "/quildo/edit",
                {{"Origin", origin},
                 {"Access-Control-Request-Method", "POST"},
                 {"Access-Control-Request-Headers", "content-type"},
                 {"Access-Control-Request-Private-Network", "true"}});
  }

  // The `domains` row that quildo stored for `origin`, read from its database file.
  std::optional<db::DomainRow> stored_domain(const std::string& origin) {
    std::optional<db::DomainRow> row = db::Database(config_dir() / "vantrel_edit.db").get_domain(origin);
    return row;
  }

  std::unique_ptr<sim::CloudSim> sim_;
  std::string origin_;
  QuildoService service_;  // declared last: quildo stops before the simulator goes
};

TEST_F(Trust, VerifiedOriginGetsTheGrantAndItsStatementIsStored) {
  start();
  HttpAnswer a = preflight(origin_);
  ASSERT_EQ(a.status, 204) << a.error << error_log();
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.headers.count("content-type"), 0u);
  EXPECT_EQ(a.headers["access-control-allow-methods"], "GET, POST, OPTIONS");
  EXPECT_EQ(a.headers["access-control-allow-headers"], "Accept, Content-Type, Origin");
  EXPECT_EQ(a.headers["access-control-expose-headers"], "Content-Type");
  EXPECT_EQ(a.headers["access-control-max-age"], "2592000");
  EXPECT_EQ(a.headers["access-control-allow-origin"], origin_) << error_log();
  EXPECT_EQ(a.headers["access-control-allow-private-network"], "true");
  EXPECT_EQ(a.headers["server"], "VantrelQuildo/2.4.12.82");

  const std::optional<db::DomainRow> row = stored_domain(origin_);
  ASSERT_TRUE(row.has_value()) << error_log();
  EXPECT_EQ(row->revision, 1);
  EXPECT_EQ(row->origin, origin_);
  const auto subject = nlohmann::ordered_json::parse(row->subject);
  EXPECT_EQ(subject["url"], "127.0.0.1:" + std::to_string(sim_->port()));
  EXPECT_NE(error_log().find("UTIL  Accepting '127.0.0.1:" + std::to_string(sim_->port()) + "' domain signature: "),
            std::string::npos)
      << error_log();

  HttpAnswer version = call("GET", "/quildo/version", {{"Origin", origin_}});
  EXPECT_EQ(version.status, 200) << version.error;
  EXPECT_EQ(version.headers["access-control-allow-origin"], origin_);
  EXPECT_EQ(version.headers.count("access-control-max-age"), 0u);
  // The second check found the stored statement: one fetch in all.
  EXPECT_EQ(sim_->requests_of(sim::ROUTE_SIGNATURE).size(), 1u);
  EXPECT_EQ(sim_->requests_of(sim::ROUTE_SIGNATURE_FALLBACK).size(), 0u);
  EXPECT_EQ(error_log().find("Origin validation failed"), std::string::npos);
}

// A domain without a statement of its own is vouched for by the configured server.
TEST_F(Trust, StatementFromTheConfiguredServer) {
  sim_->signatures().set_switch(sim::ROUTE_SIGNATURE, sim::StatementSwitch::not_found);
  start();
  HttpAnswer a = preflight(origin_);
  EXPECT_EQ(a.status, 204) << a.error;
  EXPECT_EQ(a.headers["access-control-allow-origin"], origin_) << error_log();
  const std::vector<sim::RecordedRequest> fallback = sim_->requests_of(sim::ROUTE_SIGNATURE_FALLBACK);
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].path, "/quildo/signatures/127.0.0.1.1.json");
  EXPECT_TRUE(stored_domain(origin_).has_value());
  EXPECT_NE(error_log().find("Did not find domain signature at 'https://127.0.0.1:" + std::to_string(sim_->port()) +
                             "/rest/public/1.0/workgroup/signature?revision=1': Server responded with 404 status code"),
            std::string::npos)
      << error_log();
}

// No grant, and the reason in error.log, for a statement that does not verify and for an Origin
// that is not an origin; nothing is stored, so a good statement later is taken at once.
TEST_F(Trust, UntrustedOriginsGetNoGrant) {
  start();
  struct Case {
    std::optional<sim::StatementSwitch> statement;  // what the simulator serves
    std::string origin;
    std::string reason;  // logged by the signature check, "" when it is not asked
  };
  const std::vector<Case> cases = {
      {sim::StatementSwitch::bad_signature, origin_, "UTIL  Domain signature is invalid for "},
      {sim::StatementSwitch::expired, origin_, "UTIL  Domain signature is expired"},
      {std::nullopt, origin_ + "/app", ""},
      {std::nullopt, origin_ + "/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin + " " + c.reason);
    if (c.statement) sim_->signatures().set_switch(sim::ROUTE_SIGNATURE, *c.statement);
    sim_->clear_requests();
    write_file(config_dir() / "logs" / "error.log", "");

    HttpAnswer pre = preflight(c.origin);
    EXPECT_EQ(pre.status, 204) << pre.error;
    EXPECT_EQ(pre.headers.count("access-control-allow-origin"), 0u);
    EXPECT_EQ(pre.headers.count("access-control-allow-private-network"), 0u);
    HttpAnswer get = call("GET", "/quildo/version", {{"Origin", c.origin}});
    EXPECT_EQ(get.status, 200) << get.error;
    EXPECT_EQ(get.headers.count("access-control-allow-origin"), 0u);

    const std::string log = error_log();
    if (c.reason.empty()) {
      EXPECT_NE(log.find("CLIENT   Origin validation failed. 'Should be an URL'"), std::string::npos) << log;
      EXPECT_TRUE(sim_->requests().empty()) << "a statement was fetched";
    } else {
      EXPECT_NE(log.find(c.reason), std::string::npos) << log;
      EXPECT_NE(log.find("CLIENT   Origin validation failed. 'Should be a legitimate Vantrel domain'"),
                std::string::npos)
          << log;
      // Nothing was cached: each request fetched again, and the fallback is not asked after a
      // statement that was found but failed.
      EXPECT_EQ(sim_->requests_of(sim::ROUTE_SIGNATURE).size(), 2u);
      EXPECT_EQ(sim_->requests_of(sim::ROUTE_SIGNATURE_FALLBACK).size(), 0u);
    }
    EXPECT_FALSE(stored_domain(c.origin).has_value());
  }

  sim_->signatures().set_switch(sim::ROUTE_SIGNATURE, sim::StatementSwitch::serve);
  EXPECT_EQ(preflight(origin_).headers["access-control-allow-origin"], origin_) << error_log();
}

// Any web site can make its visitor's browser post a form to /quildo/terminate without a
// preflight. From an origin that is not a verified cloud domain it stops nothing, forced or not.
TEST_F(Trust, CrossOriginTerminateFromAnUnverifiedOriginIsRefused) {
  sim_->signatures().set_switch(sim::ROUTE_SIGNATURE, sim::StatementSwitch::not_found);
  sim_->signatures().set_switch(sim::ROUTE_SIGNATURE_FALLBACK, sim::StatementSwitch::not_found);
  start();
  const std::map<std::string, std::string> form = {{"Origin", origin_},
                                                   {"Content-Type", "application/x-www-form-urlencoded"}};
  struct Case {
    std::string target;
    std::optional<std::string> body;
  };
  const std::vector<Case> cases = {
      {"/quildo/terminate?force=1", std::string()},
      {"/quildo/terminate", std::string("force=1")},
      {"/quildo/terminate", std::string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body.value_or(""));
    HttpAnswer a = call("POST", c.target, form, c.body);
    EXPECT_EQ(a.status, 403) << a.error;
    EXPECT_EQ(a.body, DEFAULT_ERROR_BODY);
    EXPECT_EQ(a.headers.count("access-control-allow-origin"), 0u);
    EXPECT_FALSE(service_.wait(0.3).has_value()) << "quildo ended: " << service_.console();
    EXPECT_EQ(call("GET", "/quildo/version").status, 200);
  }
  const std::string log = error_log();
  EXPECT_NE(log.find("Refusing to terminate for the unverified origin '" + origin_ + "'"), std::string::npos) << log;
  EXPECT_EQ(log.find("Force quit Quildo."), std::string::npos) << log;

  // A local tool sends no Origin and still ends Quildo.
  HttpAnswer local = call("POST", "/quildo/terminate");
  EXPECT_EQ(local.status, 200) << local.error;
  EXPECT_EQ(service_.wait(10), std::optional<int>(0)) << service_.console();
}

}  // namespace
}  // namespace quildo::testing
