// SPDX-License-Identifier: Apache-2.0
// Child processes and HTTPS requests for the end-to-end tests.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quildo::testing {

// A child process started without a shell (a program name without "/" is looked up on PATH).
// The destructor kills and reaps it when it still runs.
class ChildProcess {
 public:
  // `env` entries replace or add to the current environment. Standard output and error go to
  // `output_file` when given.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
               const std::optional<std::filesystem::path>& output_file = std::nullopt);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits up to `seconds` for the process to end; its exit code, or -signal when killed, or
  // nullopt when it still runs.
  std::optional<int> wait(double seconds);
  void kill_now();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The peak resident memory of a running process in KiB (VmHWM of /proc), or -1 when unknown.
long peak_rss_kib(pid_t pid);
// The resident memory of a running process in KiB (VmRSS of /proc), or -1 when unknown.
long resident_kib(pid_t pid);

// Runs a command to its end and returns its exit code (or -signal).
int run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

struct HttpAnswer {
  int status = 0;                              // 0 when no answer came
  std::string error;                           // curl's message when the transfer failed
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;
  std::optional<std::filesystem::path> ca_file;  // verification stays on; this CA is trusted
  std::vector<std::string> resolve;              // curl's "host:port:address" entries
  double timeout = 10;
};

HttpAnswer http_request(const HttpCall& call);

// A listener on every loopback address (127.0.0.1, 127.0.0.2, ...) at an ephemeral port that
// accepts connections and never answers: a server that holds each client until the client's own
// time-out. Counts the connections it took; closes them all on destruction.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  std::size_t connections();

 private:
  int fd_ = -1;
  int port_ = 0;
  std::mutex held_mutex_;  // guards held_
  std::vector<int> held_;
  std::jthread acceptor_;
};

}  // namespace quildo::testing
