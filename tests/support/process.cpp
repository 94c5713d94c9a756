// SPDX-License-Identifier: Apache-2.0
#include "support/process.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace quildo::testing {

namespace {

// Builds the child's environment from the parent's variables with `env` on top; the map keeps one
// entry per name, so an overridden name appears once, and the result is sorted by name.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // Entries without '=' are dropped.
    if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// The pointers refer into `v`, which must stay alive and unchanged while they are used; the
// trailing nullptr ends the array as exec expects.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The exit code for a normal exit, the negated signal for a kill (SIGKILL gives -9), and -1
// otherwise.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::optional<std::filesystem::path>& output_file) {
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = merged_environment(env);
  auto c_args = c_strings(args);
  auto c_envs = c_strings(envs);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output_file) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file->c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  // Standard input is /dev/null, so a read in the child gets end-of-file at once.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const int rc = posix_spawnp(&pid_, c_args[0], &actions, nullptr, c_args.data(), c_envs.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

ChildProcess::~ChildProcess() {
  // A child whose status is not known yet is killed and reaped.
  if (!status_) kill_now();
}

std::optional<int> ChildProcess::wait(double seconds) {
  // A known status is returned from the cache, since a pid can be reaped only once.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = decode_status(status);
      return status_;
    }
    // A wait of 0 still checks once; otherwise it polls every 10 ms until the deadline.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::kill_now() {
  // Nothing to do once the child is reaped or when it never started.
  if (status_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  status_ = decode_status(status);
}

namespace {

// A "<field>: <n> kB" line of /proc/<pid>/status, in KiB; -1 when absent.
long status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Requiring ':' right after the name keeps a longer field with the same prefix from matching.
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':') {
      // stol skips the blanks and stops at " kB", so "VmRSS:   12345 kB" gives 12345.
      return std::stol(line.substr(field.size() + 1));
    }
  }
  // Also reached when the process is gone and its status file cannot be opened.
  return -1;
}

}  // namespace

long peak_rss_kib(pid_t pid) { return status_kib(pid, "VmHWM"); }

long resident_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }

int run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  ChildProcess child(argv, env);
  // A command still running after 600 s gives -1, and the destructor of child kills it.
  auto rc = child.wait(600);
  return rc ? *rc : -1;
}

namespace {

size_t write_body(char* data, size_t size, size_t n, void* user) {
  // Returning size * n tells curl every byte was taken; any other count aborts the transfer.
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t write_header(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  std::string line(data, size * n);
  // The status line has no colon and is skipped; a repeated header keeps its last value.
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
    (*headers)[name] = value;
  }
  return size * n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

HttpAnswer http_request(const HttpCall& call) {
  // curl_global_init runs once, guarded by the static initialization.
  static const bool global_init = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)global_init;
  HttpAnswer answer;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  for (const auto& [k, v] : call.headers) {
    // curl_slist_append returns the list's head; release and reset keep the list owned by the
    // unique_ptr.
    headers.reset(curl_slist_append(headers.release(), (k + ": " + v).c_str()));
  }
  for (const auto& r : call.resolve) resolve.reset(curl_slist_append(resolve.release(), r.c_str()));
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  // For HEAD, NOBODY stops curl from waiting for a body the server does not send.
  if (call.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (call.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body->data());
    // An explicit size lets the body hold NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body->size()));
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  if (call.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, call.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Seconds to milliseconds: 2.5 gives 2500.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout * 1000));
  // NOSIGNAL keeps curl from using signals for its time-outs, which matters when tests use
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, write_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer.headers);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    answer.error = curl_easy_strerror(rc);
    // Status 0 with `error` set tells a failed transfer apart from any HTTP answer.
    answer.status = 0;
    return answer;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  answer.status = static_cast<int>(status);
  return answer;
}

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port left at 0 asks the kernel for an ephemeral port, which getsockname reads back.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  // A backlog of 512 lets many clients connect at once.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 512) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot listen for the silent server");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::jthread([this] {
    while (true) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // The destructor's shutdown makes accept fail, which ends the thread.
        return;  // the listener was shut down
      }
      // Locked because connections() reads the list from another thread.
      std::lock_guard lock(held_mutex_);
      held_.push_back(conn);
    }
  });
}

SilentListener::~SilentListener() {
  ::shutdown(fd_, SHUT_RDWR);
  // The shutdown above wakes the blocked accept; the thread is joined before the descriptor is
  // closed, so accept is not left running on a closed or reused number.
  acceptor_.join();
  ::close(fd_);
  // No lock is needed here: the acceptor has ended.
  for (int conn : held_) ::close(conn);
}

std::size_t SilentListener::connections() {
  std::lock_guard lock(held_mutex_);
  return held_.size();
}

}  // namespace quildo::testing
