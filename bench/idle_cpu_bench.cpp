// SPDX-License-Identifier: Apache-2.0
// Idle CPU of the running service: the installed quildo with 100 edit sessions registered through
// the edit endpoint against the cloud simulator (downloaded, never opened, so every pass is idle),
// measured from /proc/<pid>/stat (user + system time) over a minute. Prints the CPU time, its share
// of one core, the resident memory and the cloud calls made during the window (expected: none).
//
//   scripts/with-test-services.sh flock -o /tmp/quildo-9404.lock build/release/bench/idle_cpu_bench [sessions]
//   [seconds]
//
// (default 100 sessions over 60 s; needs port 9404 free and a Secret Service).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_service.hpp"
#include "support/process.hpp"

namespace {

using namespace quildo::testing;

// User plus system time of a process in seconds, or a negative value when unknown.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) is in parentheses and may hold blanks: count from its end.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  // Fields 3.. follow; utime and stime are fields 14 and 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoll(field);
    if (n == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::max(0, std::atoi(argv[1])) : 100;
  const double seconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 60;
  quildo::bench::EditService bench;
  if (!bench.start("/bench/doc0.docx")) return 1;
  quildo::sim::CloudSim& sim = bench.sim;
  FakeLauncher& launcher = bench.launcher;
  QuildoService& service = bench.service;
  auto edit = [&bench](const std::string& fs_path) { return bench.edit(fs_path); };

  for (int i = 0; i < sessions; ++i) {
    const std::string fs_path = "/bench/doc" + std::to_string(i) + ".docx";
    sim.put_file(fs_path, "document " + std::to_string(i) + "\n" + std::string(4096, 'x'));
    const auto answer = nlohmann::ordered_json::parse(edit(fs_path).body);
    if (answer["status"] != "success") {
      std::cerr << "edit failed: " << answer.dump() << "\n";
      return 1;
    }
  }
  if (!launcher.wait_for_calls(static_cast<std::size_t>(sessions), 60)) {
    std::cerr << "not every edit reached the launcher\n";
    return 1;
  }
  // Let the monitor load and observe every session and take its first open-file listings.
  std::this_thread::sleep_for(std::chrono::seconds(15));
  sim.clear_requests();

  const pid_t pid = service.pid();
  const double cpu0 = cpu_seconds(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu1 = cpu_seconds(pid);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (cpu0 < 0 || cpu1 < 0) {
    std::cerr << "cannot read /proc/" << pid << "/stat\n";
    return 1;
  }
  std::size_t folders = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(service.config_dir() / "temp", ec); !ec && it != decltype(it)();
       it.increment(ec)) {
    ++folders;
  }
  std::printf("idle service, %d edit sessions (%zu edit folders), %.1f s\n", sessions, folders, wall);
  std::printf("  cpu time   %.3f s  (%.2f %% of one core)\n", cpu1 - cpu0, 100.0 * (cpu1 - cpu0) / wall);
  std::printf("  resident   %ld KiB\n", resident_kib(pid));
  std::printf("  cloud calls during the window: %zu\n", sim.requests().size());
  return 0;
}
