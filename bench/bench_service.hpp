// SPDX-License-Identifier: Apache-2.0
// The running service of the edit benchmarks: the installed quildo against the cloud simulator over
// HTTPS, with the fake launcher first on PATH, a device id and an access token for the benchmark
// user, so that edit requests download files and "open" them. Needs port 9404 free and a Secret
// Service (run under scripts/with-test-services.sh).
#pragma once

#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/cloud_sim.hpp"
#include "support/fake_launcher.hpp"
#include "support/quildo_service.hpp"
#include "support/test_support.hpp"

namespace quildo::bench {

inline const std::string BENCH_USER = "bench@acme.example";
inline const std::string BENCH_TOKEN = "bench-token";

class EditService {
 public:
  EditService() { sim.start(); }

  // Starts the service, lets the simulator's origin past the preflight and signs the benchmark user
  // in with the device id that the edit of `first_fs_path` hands out. False, after a line on the
  // standard error, when any step fails.
  bool start(const std::string& first_fs_path) {
    service.write_config("server = 127.0.0.1:" + std::to_string(sim.port()) + "\n");
    if (!service.start(true, {{"QUILDO_TEST_CA_FILE", testing::dev_root_ca().string()},
                              {"QUILDO_TEST_SIGNATURE_PORT", std::to_string(sim.port())},
                              {"PATH", launcher.path_env()}})) {
      std::cerr << service.failure() << "\n";
      return false;
    }
    service.call("OPTIONS", "/quildo/edit",
                 {{"Origin", sim.url()},
                  {"Access-Control-Request-Method", "POST"},
                  {"Access-Control-Request-Headers", "content-type"}});
    const testing::HttpAnswer asked = edit(first_fs_path);
    const auto first = nlohmann::ordered_json::parse(asked.body, nullptr, false);
    if (!first.is_object() || !first.contains("data")) {
      std::cerr << "no device id: " << asked.status << " " << asked.body << "\n";
      return false;
    }
    const std::string device_id = first["data"]["device_id"];
    service.call("GET", "/quildo/oauth?access_token=" + BENCH_TOKEN + "&device_id=" + device_id + "&redirect_url=/");
    sim.add_token(BENCH_TOKEN, BENCH_USER);
    return true;
  }

  // Asks the service to edit the cloud file, as the web page does.
  testing::HttpAnswer edit(const std::string& fs_path) {
    const nlohmann::ordered_json body = {
        {"cfs_url", sim.url()}, {"fs_path", fs_path}, {"user", BENCH_USER}, {"type", "CFS"}};
    return service.call("POST", "/quildo/edit", {{"Origin", sim.url()}, {"Content-Type", "application/json"}},
                        body.dump());
  }

  sim::CloudSim sim;
  testing::FakeLauncher launcher;
  testing::QuildoService service;
};

}  // namespace quildo::bench
