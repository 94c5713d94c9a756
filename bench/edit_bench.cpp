// SPDX-License-Identifier: Apache-2.0
// Edit benchmark: the time from an edit request to the launcher's call, for a 1 MiB cloud file
// on loopback (the installed quildo, the cloud simulator over HTTPS, the fake launcher), with one
// edit at a time and with 20 edits at once.
//
//   scripts/with-test-services.sh flock /tmp/quildo-9404.lock build/release/bench/edit_bench [runs]
//
// (default 10 runs alone and 3 rounds of 20; needs port 9404 free and a Secret Service). The
// launcher's time includes starting its shell and `date` (a few milliseconds).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_service.hpp"

namespace {

using namespace quildo::testing;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void report(const std::string& label, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-28s n=%3zu  median %7.1f ms  p90 %7.1f ms  max %7.1f ms\n", label.c_str(), ms.size(),
              ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  quildo::bench::EditService bench;
  if (!bench.start("/bench/warm.xlsx")) return 1;
  quildo::sim::CloudSim& sim = bench.sim;
  FakeLauncher& launcher = bench.launcher;
  auto edit = [&bench](const std::string& fs_path) { return bench.edit(fs_path); };

  const std::string content(1 << 20, 'q');
  for (int i = 0; i < 20; ++i) sim.put_file("/bench/f" + std::to_string(i) + ".xlsx", content);
  sim.put_file("/bench/warm.xlsx", content);
  edit("/bench/warm.xlsx");  // warms the connection and the caches
  launcher.wait_for_calls(1);

  std::vector<double> alone;
  for (int r = 0; r < runs; ++r) {
    const std::size_t before = launcher.calls().size();
    const std::int64_t t0 = now_ns();
    const HttpAnswer a = edit("/bench/f0.xlsx");
    if (a.status != 200 || !launcher.wait_for_calls(before + 1)) {
      std::cerr << "edit failed: " << a.status << " " << a.body << "\n";
      return 1;
    }
    alone.push_back(static_cast<double>(launcher.calls().back().at_ns - t0) / 1e6);
  }

  std::vector<double> together;
  const int rounds = std::max(1, runs / 3);
  for (int r = 0; r < rounds; ++r) {
    const std::size_t before = launcher.calls().size();
    std::vector<std::int64_t> started(20);
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i) {
      threads.emplace_back([&, i] {
        started[i] = now_ns();
        edit("/bench/f" + std::to_string(i) + ".xlsx");
      });
    }
    for (std::thread& t : threads) t.join();
    if (!launcher.wait_for_calls(before + 20, 60)) {
      std::cerr << "not every edit reached the launcher\n";
      return 1;
    }
    const std::vector<LauncherCall> calls = launcher.calls();
    for (std::size_t c = before; c < calls.size(); ++c) {
      const std::string name = std::filesystem::path(calls[c].path).filename().string();  // "f<i>.xlsx"
      const int i = std::stoi(name.substr(1));
      together.push_back(static_cast<double>(calls[c].at_ns - started[i]) / 1e6);
    }
  }

  std::printf("edit request -> launcher call, 1 MiB on loopback\n");
  report("alone", alone);
  report("20 at once", together);
  return 0;
}
