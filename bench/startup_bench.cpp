// SPDX-License-Identifier: Apache-2.0
// Start-up benchmark: time from process start to the first TLS answer of /quildo/version, and the
// resident memory of the idle process after start.
//
//   startup_bench [runs]     (default 10; needs port 9404 free)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "build_config.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace {

using namespace quildo::testing;

HttpAnswer version() {
  const std::string host = quildo::build::LOCAL_HOSTNAME;
  HttpCall c;
  c.url = "https://" + host + ":9404/quildo/version";
  c.ca_file = dev_root_ca();
  c.resolve = {host + ":9404:127.0.0.1"};
  c.timeout = 2;
  return http_request(c);
}

// Upper median, and v must not be empty: with 4 values it takes index 2, the larger of the middle
// two.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Clamped to at least 1, so median, min_element and max_element never see an empty vector; a
  // non-numeric argument gives 0 and becomes 1.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::filesystem::path exe = build_bin_dir() / "quildo";
  std::vector<double> first_answer_ms;
  std::vector<double> idle_rss_kib;
  for (int i = 0; i < runs; ++i) {
    // Each run starts quildo with its own empty HOME.
    TempDir home;
    // Taken before the child is spawned, so the measured time includes process creation.
    const auto t0 = std::chrono::steady_clock::now();
    ChildProcess quildo({exe.string()}, {{"HOME", home.path().string()}}, home.path() / "console.txt");
    HttpAnswer a;
    while (true) {
      a = version();
      if (a.status == 200) break;
      // A child that has already exited cannot answer, so the run stops here instead of polling
      // until the 30 s limit.
      if (quildo.wait(0)) {
        std::cerr << "quildo ended before answering\n";
        return 1;
      }
      if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(30)) {
        std::cerr << "no answer within 30 s\n";
        return 1;
      }
      // The 2 ms pause bounds how finely the first answer can be timed.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    first_answer_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    idle_rss_kib.push_back(static_cast<double>(resident_kib(quildo.pid())));
    // Stops this instance through its own endpoint and waits for it to end, so port 9404 is free
    // for the next run.
    HttpCall stop;
    stop.method = "POST";
    stop.url = "https://" + std::string(quildo::build::LOCAL_HOSTNAME) + ":9404/quildo/terminate";
    stop.ca_file = dev_root_ca();
    stop.resolve = {std::string(quildo::build::LOCAL_HOSTNAME) + ":9404:127.0.0.1"};
    http_request(stop);
    quildo.wait(15);
  }
  std::printf("runs: %d\n", runs);
  std::printf("start to first TLS answer: median %.1f ms, min %.1f ms, max %.1f ms\n", median(first_answer_ms),
              *std::min_element(first_answer_ms.begin(), first_answer_ms.end()),
              *std::max_element(first_answer_ms.begin(), first_answer_ms.end()));
  std::printf("idle resident memory 1 s after the first answer: median %.0f KiB\n", median(idle_rss_kib));
  return 0;
}
