// SPDX-License-Identifier: Apache-2.0
// The running service as a whole: every background task works on a thread of its own name, and
// the reporting tasks reach the signed-in user's cloud on their own, without any request.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "sim/cloud_sim.hpp"
#include "support/edit_flow.hpp"

namespace quildo::testing {
namespace {

// The names of the threads of process `pid`, as the system lists them.
std::set<std::string> thread_names(pid_t pid) {
  std::set<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string name = read_file(task.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
  }
  return names;
}

class ServiceThreads : public EditFlowTest {};

TEST_F(ServiceThreads, EveryTaskRunsOnItsNamedThreadAndTheReportsReachTheCloud) {
  // A user signed in by an earlier run: the next start finds it in the database and the keystore.
  start();
  sign_in();
  stop();
  sim_->clear_requests();

  start();
  // "SERVER_SETTINGS" asks 1 s after start, "TRACKING" reports the device 5 s after start.
  EXPECT_TRUE(sim_->wait_for_requests(sim::ROUTE_SETTINGS, 1, 30)) << logs();
  EXPECT_TRUE(sim_->wait_for_requests(sim::ROUTE_DEVICE, 1, 30)) << logs();

  const std::set<std::string> names = thread_names(service_.pid());
  for (const char* task :
       {"MONITOR", "NOTIFY", "TRACKING", "SERVER_SETTINGS", "CERT", "UTIL", "NET_MONITOR", "DomainSignature"}) {
    EXPECT_TRUE(names.contains(task)) << task << " is not among the threads of the running service";
  }
  stop();
}

}  // namespace
}  // namespace quildo::testing
