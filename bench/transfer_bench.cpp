// SPDX-License-Identifier: Apache-2.0
// Transfer benchmark: a big download and a big upload through Vantrel against the cloud
// simulator, and the same transfers with the curl command, in one run.
//
// Goals: Vantrel moves at least 0.9 of curl's throughput, and the process doing it peaks under
// 32 MiB of resident memory (bodies stream between disk and socket).
//
//   transfer_bench [--bytes N] [--repeat R]     (default: 1 GiB, 2 rounds; best round counts)
//
// The simulator runs in a child process, so its memory is not counted; its own peak is reported.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "api/cfs.hpp"
#include "sim/cloud_sim.hpp"
#include "state/credential_store.hpp"
#include "state/db.hpp"
#include "state/keystore.hpp"
#include "support/services.hpp"
#include "support/test_support.hpp"

namespace {

constexpr const char* TOKEN = "bench-token";
constexpr const char* DEVICE_ID = "0c7b7a0e-8f5e-4c39-9d55-6a1f2b3c4d5e";
constexpr double MIB = 1024.0 * 1024.0;
constexpr double GOAL_RATIO = 0.9;
constexpr double GOAL_RSS_MIB = 32;

// Uses the steady clock, so a change of the wall clock during a run never skews a measured
// duration.
double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS").
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 is a prefix test, so "VmHWM" never matches a longer field name; strtol
    // skips the blanks and stops at " kB", so "VmHWM:    2048 kB" gives 2048.
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// Resets the peak resident size of this process to its current size.
void reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

void make_file(const std::filesystem::path& p, std::uint64_t size) {
  // One 1 MiB chunk of seeded random words, so every run writes the same contents.
  std::vector<char> chunk(1 << 20);
  std::mt19937_64 gen(42);
  for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
    std::uint64_t v = gen();
    std::memcpy(&chunk[i], &v, 8);
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(p.c_str(), "wb"), &std::fclose);
  for (std::uint64_t done = 0; done < size;) {
    // The last write may be partial: for 2.5 MiB the writes are 1, 1 and 0.5 MiB.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - done));
    if (std::fwrite(chunk.data(), 1, n, out.get()) != n) throw std::runtime_error("cannot write " + p.string());
    // Flips one byte among the first thousand, chosen by the offset (0, then 1048576 % 1000 = 576,
    // and so on), so successive chunks differ.
    chunk[done % 1000] ^= 1;  // no two chunks alike
    done += n;
  }
}

struct Measure {
  double seconds = 0;
  long peak_kib = 0;
};

// Runs the curl command; its peak resident size comes from wait4.
Measure run_curl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  double t0 = now_s();
  pid_t pid = fork();
  if (pid == 0) {
    execvp("curl", argv.data());
    // Reached only if exec fails; exit code 127 then makes the status check below throw.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  // The time covers fork, exec and wait; ru_maxrss of the waited child is in KiB, the same unit as
  // VmHWM.
  Measure m{now_s() - t0, usage.ru_maxrss};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
  return m;
}

template <class F>
Measure run_in_process(F&& transfer) {
  reset_peak_rss();
  double t0 = now_s();
  transfer();
  // VmHWM is the peak since the reset, so it counts everything already resident in this process,
  // not only what the transfer adds.
  return Measure{now_s() - t0, status_kib("VmHWM")};
}

void expect_size(const std::filesystem::path& p, std::uint64_t size) {
  if (std::filesystem::file_size(p) != size) throw std::runtime_error(p.string() + " has the wrong size");
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t bytes = 1ull << 30;
  int repeat = 2;
  // Options come in pairs; a trailing option without a value is ignored, and --repeat 0 or a
  // non-number becomes 1.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--bytes") {
      bytes = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (opt == "--repeat") {
      repeat = std::max(1, std::atoi(argv[i + 1]));
    } else {
      std::cerr << "usage: transfer_bench [--bytes N] [--repeat R]\n";
      return 2;
    }
  }

  quildo::testing::TempDir dir;
  const auto cloud = dir / "cloud";
  std::filesystem::create_directories(cloud);

  // The simulator, in a child started before any thread of ours exists.
  int port_pipe[2];
  int stop_pipe[2];
  // The port pipe carries the simulator's port to the parent; the stop pipe is held open by the
  // parent, and closing it tells the child to stop.
  if (pipe(port_pipe) != 0 || pipe(stop_pipe) != 0) return 1;
  pid_t sim_pid = fork();
  if (sim_pid == 0) {
    close(port_pipe[0]);
    // The child must drop its write end of the stop pipe, or its read below would never see end of
    // file.
    close(stop_pipe[1]);
    quildo::sim::SimOptions options;
    options.storage_dir = cloud;
    quildo::sim::CloudSim sim(options);
    sim.add_token(TOKEN, "bench");
    sim.start();
    int port = sim.port();
    if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(1);
    char c;
    // Blocks until the parent closes its end; no byte is ever sent.
    while (read(stop_pipe[0], &c, 1) > 0) {
    }
    sim.stop();
    _exit(0);
  }
  // With its own write end closed, the parent's read returns 0 instead of blocking if the child
  // dies before sending the port.
  close(port_pipe[1]);
  close(stop_pipe[0]);
  int port = 0;
  if (read(port_pipe[0], &port, sizeof port) != sizeof port) {
    std::cerr << "the simulator did not start\n";
    return 1;
  }
  const std::string base = "https://127.0.0.1:" + std::to_string(port);

  quildo::testing::ScopedEnv home("HOME", dir.path().string());
  quildo::testing::TestServices services(dir / "vantrel_edit.db", quildo::system_clock());
  services.db().add_cfs_user("bench", base, DEVICE_ID);
  services.keystore().set_access_token(DEVICE_ID, TOKEN);
  auto api = services.clouds().get_vantrel_obj("bench", base);

  std::cout << "Preparing " << bytes << " bytes..." << std::endl;
  const auto source = cloud / "bench.bin";
  // The source lies in the simulator's storage folder, so the simulator serves it as /bench.bin
  // and stores uploads beside it.
  make_file(source, bytes);

  const std::string ca = quildo::testing::dev_root_ca().string();
  const std::string auth = std::string("Authorization: OAUTH oauth_token=") + TOKEN + ",oauth_version=2.0";
  // Printed only for comparison; the goal checks the peak, which already includes this baseline.
  const long baseline_kib = status_kib("VmRSS");
  Measure best[4] = {};  // Vantrel down, curl down, Vantrel up, curl up
  auto keep = [](Measure& best_m, const Measure& m) {
    // A zero time means no round has been kept yet; the fastest round wins, while the peak memory
    // is the largest seen in any round.
    if (best_m.seconds == 0 || m.seconds < best_m.seconds) best_m.seconds = m.seconds;
    best_m.peak_kib = std::max(best_m.peak_kib, m.peak_kib);
  };

  try {
    for (int round = 0; round < repeat; ++round) {
      // Each copy is checked and deleted right away, so each round starts without the previous
      // round's files.
      const auto down_v = dir / "down-vantrel.bin";
      const auto down_c = dir / "down-curl.bin";
      keep(best[0], run_in_process([&] {
             auto r = api->get_file("/bench.bin", down_v);
             if (r->status_code() != 200)
               throw std::runtime_error("download answered " + std::to_string(r->status_code()));
           }));
      expect_size(down_v, bytes);
      std::filesystem::remove(down_v);
      // With --fail, an HTTP error answer makes curl exit nonzero, which run_curl turns into an
      // exception.
      keep(best[1], run_curl({"curl", "-sS", "--fail", "--cacert", ca, "-H", auth, "-o", down_c.string(),
                              base + "/api/v1/fs-content/bench.bin"}));
      expect_size(down_c, bytes);
      std::filesystem::remove(down_c);

      keep(best[2], run_in_process([&] {
             auto r = api->post_file("/up-vantrel.bin", source);
             if (r->status_code() != 200)
               throw std::runtime_error("upload answered " + std::to_string(r->status_code()));
           }));
      // The upload's only check is the size of the file the simulator stored.
      expect_size(cloud / "up-vantrel.bin", bytes);
      std::filesystem::remove(cloud / "up-vantrel.bin");
      keep(best[3], run_curl({"curl", "-sS", "--fail", "--cacert", ca, "-H", auth, "-H",
                              "Content-Type: application/octet-stream", "-X", "POST", "-T", source.string(), "-o",
                              "/dev/null", base + "/api/v1/fs-content/up-curl.bin"}));
      expect_size(cloud / "up-curl.bin", bytes);
      std::filesystem::remove(cloud / "up-curl.bin");
    }
  } catch (const std::exception& e) {
    std::cerr << "transfer_bench: " << e.what() << "\n";
    // Stops and reaps the simulator before leaving, so the child does not outlive the benchmark.
    close(stop_pipe[1]);
    waitpid(sim_pid, nullptr, 0);
    return 1;
  }

  close(stop_pipe[1]);
  int status = 0;
  rusage sim_usage{};
  wait4(sim_pid, &status, 0, &sim_usage);

  // Example: 1 GiB in 4 seconds gives 1024 / 4 = 256 MiB/s.
  auto mibps = [&](const Measure& m) { return bytes / MIB / m.seconds; };
  const char* names[4] = {"download  Vantrel", "download  curl   ", "upload    Vantrel", "upload    curl   "};
  std::printf("\n%llu bytes, best of %d rounds\n", static_cast<unsigned long long>(bytes), repeat);
  std::printf("%-18s %9s %10s %14s\n", "transfer", "seconds", "MiB/s", "peak RSS MiB");
  for (int i = 0; i < 4; ++i) {
    std::printf("%-18s %9.2f %10.1f %14.1f\n", names[i], best[i].seconds, mibps(best[i]), best[i].peak_kib / 1024.0);
  }
  // Example: 230 MiB/s for Vantrel against 250 MiB/s for curl gives 0.92, which meets the 0.9
  // goal.
  const double down_ratio = mibps(best[0]) / mibps(best[1]);
  const double up_ratio = mibps(best[2]) / mibps(best[3]);
  // Only the two in-process Vantrel peaks count toward the memory goal; the curl peaks belong to
  // their own processes.
  const double peak_mib = std::max(best[0].peak_kib, best[2].peak_kib) / 1024.0;
  std::printf("\nthroughput ratio Vantrel/curl: download %.3f, upload %.3f (goal >= %.1f)\n", down_ratio, up_ratio,
              GOAL_RATIO);
  std::printf("peak RSS of the Vantrel process: %.1f MiB (baseline before transfers %.1f MiB; goal < %.0f MiB)\n",
              peak_mib, baseline_kib / 1024.0, GOAL_RSS_MIB);
  // The child's ru_maxrss from wait4, in KiB, gives the simulator's peak without adding it to this
  // process.
  std::printf("peak RSS of the simulator process: %.1f MiB\n", sim_usage.ru_maxrss / 1024.0);
  const bool met = down_ratio >= GOAL_RATIO && up_ratio >= GOAL_RATIO && peak_mib < GOAL_RSS_MIB;
  std::printf("%s\n", met ? "goals met" : "GOALS MISSED");
  // Exit code 0 when all goals are met and 1 when any is missed; a failed transfer also returns 1
  // and bad usage returns 2.
  return met ? 0 : 1;
}
