// SPDX-License-Identifier: Apache-2.0
#include "support/quildo_service.hpp"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "build_config.hpp"

namespace quildo::testing {

std::filesystem::path installed_quildo() {
  // Function-local static, so the install runs at most once per test process; if the lambda
  // throws, the next call tries again. A non-empty QUILDO_E2E_EXE skips the install entirely.
  static const std::filesystem::path exe = [] {
    // Another build's executable, to measure the same cases before and after a change.
    if (const char* other = std::getenv("QUILDO_E2E_EXE"); other != nullptr && *other != '\0') {
      return std::filesystem::path(other);
    }
    // DEV_DIR sits directly inside the build tree (build_bin_dir takes the same parent), so the
    // install prefix lands beside it.
    const std::filesystem::path build_dir = dev_dir().parent_path();
    const std::filesystem::path prefix = build_dir / "e2e-install";
    const int rc = run_command({"cmake", "--install", build_dir.string(), "--prefix", prefix.string()});
    if (rc != 0) throw std::runtime_error("cmake --install failed");
    return prefix / "bin" / "quildo";
  }();
  return exe;
}

QuildoService::QuildoService() = default;

QuildoService::~QuildoService() {
  // wait(0) has no exit code while the child still runs; only then is it asked to terminate, and
  // it gets up to 10 s to end.
  if (process_ && !process_->wait(0)) {
    call("POST", "/quildo/terminate");
    process_->wait(10);
  }
}

void QuildoService::write_config(const std::string& text) const {
  std::filesystem::create_directories(config_dir());
  write_file(config_dir() / "config.txt", text);
}

bool QuildoService::start(bool tls, const std::map<std::string, std::string>& env,
                          const std::vector<std::string>& args) {
  tls_ = tls;
  std::map<std::string, std::string> all = env;
  // Set after copying `env`, so a HOME passed by the caller is always replaced by the temporary
  // folder that config_dir() and console() point into.
  all["HOME"] = home_.path().string();
  std::vector<std::string> argv = {installed_quildo().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  process_ = std::make_unique<ChildProcess>(argv, all, home_.path() / "console.txt");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // Any HTTP answer, even an error status, means the server listens; status 0 comes back while
    // nothing answers yet.
    if (call("GET", "/quildo/version").status != 0) return true;
    // A child that exited during start-up fails at once instead of waiting out the 30 s.
    if (auto rc = process_->wait(0)) {
      failure_ = "quildo ended early with " + std::to_string(*rc) + ": " + console();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  failure_ = "quildo did not answer: " + console();
  return false;
}

HttpAnswer QuildoService::call(const std::string& method, const std::string& target,
                               const std::map<std::string, std::string>& headers,
                               const std::optional<std::string>& body) const {
  const std::string host = build::LOCAL_HOSTNAME;
  HttpCall c;
  c.method = method;
  c.url = (tls_ ? "https://" : "http://") + host + ":9404" + target;
  c.ca_file = dev_root_ca();
  // Maps the local host name to loopback, so the TLS name check against the development CA passes
  // without DNS.
  c.resolve = {host + ":9404:127.0.0.1"};
  c.headers = headers;
  c.body = body;
  c.timeout = 30;
  return http_request(c);
}

std::string QuildoService::console() const {
  std::error_code ec;
  // "" while the child has not yet created its console file.
  return std::filesystem::exists(home_.path() / "console.txt", ec) ? read_file(home_.path() / "console.txt") : "";
}

}  // namespace quildo::testing
