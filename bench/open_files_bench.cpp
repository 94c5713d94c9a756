// SPDX-License-Identifier: Apache-2.0
// One open-file listing of this machine: Platform's /proc scan against `lsof -n -P`.
//
// The bench holds a few files open below a temporary folder, then times (median of several runs)
// Platform::list_open_files() for that folder and a run of `lsof -n -P` whose whole output is
// read. It prints both times and their ratio; the goal is a listing at least 10 times faster.
//
//   open_files_bench [runs]     (default 5)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/platform.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace {

using Seconds = std::chrono::duration<double>;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs `lsof -n -P`, reads its whole output; returns the number of bytes read, -1 when it
// could not be started.
long long run_lsof() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char lsof[] = "lsof";
  char n[] = "-n";
  char p[] = "-P";
  char* argv[] = {lsof, n, p, nullptr};
  pid_t pid = 0;
  int err = posix_spawnp(&pid, "lsof", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (err != 0) {
    ::close(out[0]);
    return -1;
  }
  long long total = 0;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(out[0], buf, sizeof(buf));
    if (r > 0) {
      total += r;
    } else if (r == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  quildo::testing::TempDir dir;
  const std::filesystem::path temp = dir / "Temp";
  std::vector<std::ifstream> held;
  for (int i = 0; i < 20; ++i) {
    std::filesystem::path f = temp / std::to_string(i) / "Document.docx";
    std::filesystem::create_directories(f.parent_path());
    quildo::testing::write_file(f, "x");
    held.emplace_back(f);
  }
  const std::string folder = quildo::Platform::canonical_real_path(temp);

  std::vector<double> scan_times;
  std::size_t found = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    found = quildo::Platform::list_open_files(folder).size();
    scan_times.push_back(Seconds(std::chrono::steady_clock::now() - t0).count());
  }
  std::vector<double> lsof_times;
  long long lsof_bytes = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    lsof_bytes = run_lsof();
    lsof_times.push_back(Seconds(std::chrono::steady_clock::now() - t0).count());
    if (lsof_bytes < 0) break;
  }

  const double scan = median(scan_times);
  std::printf("processes' open files below %s: %zu (expected 20)\n", folder.c_str(), found);
  std::printf("/proc scan     median of %d: %10.3f ms\n", runs, scan * 1e3);
  if (lsof_bytes < 0) {
    std::printf("lsof -n -P     could not be started\n");
    return found == 20 ? 0 : 1;
  }
  const double lsof = median(lsof_times);
  std::printf("lsof -n -P     median of %d: %10.3f ms (%lld bytes of output)\n", runs, lsof * 1e3, lsof_bytes);
  std::printf("ratio lsof / scan: %.1fx (goal: at least 10x)\n", lsof / scan);
  return found == 20 ? 0 : 1;
}
