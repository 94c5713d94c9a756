// SPDX-License-Identifier: Apache-2.0
// The fixture of the edit-flow end-to-end tests: the installed quildo executable with a temporary
// HOME, the cloud simulator's https origin as the cloud domain (its statement verified like any
// other), a fake launcher first on PATH, and the Secret Service of scripts/with-test-services.sh
// behind the keystore. Certificate verification stays on everywhere.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "sim/cloud_sim.hpp"
#include "state/db.hpp"
#include "support/fake_launcher.hpp"
#include "support/quildo_service.hpp"
#include "support/test_support.hpp"

namespace quildo::testing {

namespace fs = std::filesystem;

class EditFlowTest : public ::testing::Test {
 protected:
  static inline const std::string ACCESS_TOKEN = "tok-5ecret-e2e-7f3a";
  static inline const std::string COOKIE_VALUE = "ck-5ecret-e2e-91b2";
  static inline const std::string USER = "ann@acme.example";

  void SetUp() override {
    sim_ = std::make_unique<sim::CloudSim>();
    sim_->start();
    origin_ = sim_->url();
    service_.write_config("server = 127.0.0.1:" + std::to_string(sim_->port()) + "\n");
  }
  void TearDown() override { sim_->stop(); }

  // Starts quildo against the simulator; `extra_env` adds to (or replaces) its environment.
  void start(const std::vector<std::string>& args = {}, const std::map<std::string, std::string>& extra_env = {}) {
    std::map<std::string, std::string> env = {
        {"QUILDO_TEST_CA_FILE", dev_root_ca().string()},
        {"QUILDO_TEST_SIGNATURE_PORT", std::to_string(sim_->port())},
        {"PATH", launcher_.path_env()},
    };
    for (const auto& [k, v] : extra_env) env[k] = v;
    ASSERT_TRUE(service_.start(true, env, args)) << service_.failure();
  }

  // Ends quildo through /quildo/terminate and waits for the process.
  void stop() {
    EXPECT_EQ(service_.call("POST", "/quildo/terminate").status, 200);
    EXPECT_EQ(service_.wait(30), 0);
  }

  // Waits (real time) until error.log holds `text`.
  bool wait_for_log(const std::string& text) const {
    for (int i = 0; i < 200; ++i) {
      if (logs().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string logs() const {
    std::string all;
    for (const char* name : {"error.log", "access.log", "system.log"}) {
      std::error_code ec;
      if (fs::exists(service_.log_dir() / name, ec)) all += read_file(service_.log_dir() / name);
    }
    return all + service_.console();
  }

  HttpAnswer preflight() {
    return service_.call("OPTIONS", "/quildo/edit",
                         {{"Origin", origin_},
                          {"Access-Control-Request-Method", "POST"},
                          {"Access-Control-Request-Headers", "content-type"}});
  }

  HttpAnswer post(const std::string& target, const nlohmann::ordered_json& body) {
    return service_.call("POST", target, {{"Origin", origin_}, {"Content-Type", "application/json"}}, body.dump());
  }

  HttpAnswer edit(const std::string& fs_path) {
    return post("/quildo/edit", {{"cfs_url", origin_},
                                 {"fs_path", fs_path},
                                 {"user", USER},
                                 {"type", "CFS"},
                                 {"cookies", {{"JSESSIONID", COOKIE_VALUE}}}});
  }

  // The edit folders under quildo's temporary folder.
  std::vector<fs::path> edit_folders() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(service_.config_dir() / "temp", ec)) out.push_back(e.path());
    return out;
  }

  // Signs ann in: an edit that asks for a token, then the sign-in. Returns the device id.
  std::string sign_in() {
    HttpAnswer first = edit("/Shared/Plans/plan.xlsx");
    EXPECT_EQ(first.status, 200) << first.error << logs();
    const auto answer = nlohmann::ordered_json::parse(first.body);
    const std::string device_id = answer["data"]["device_id"];
    HttpAnswer o = service_.call("GET", "/quildo/oauth?access_token=" + ACCESS_TOKEN + "&device_id=" + device_id +
                                            "&redirect_url=/app/index.do%23files");
    EXPECT_EQ(o.status, 302) << logs();
    sim_->add_token(ACCESS_TOKEN, USER);
    return device_id;
  }

  // Looks into quildo's database through a second connection: `fn(db)`.
  template <class Fn>
  auto with_db(Fn fn) {
    db::Database db(service_.config_dir() / "vantrel_edit.db");
    return fn(db);
  }

  std::unique_ptr<sim::CloudSim> sim_;
  std::string origin_;
  FakeLauncher launcher_;
  QuildoService service_;  // declared last: quildo stops before the simulator goes
};

}  // namespace quildo::testing
