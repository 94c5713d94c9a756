// SPDX-License-Identifier: Apache-2.0
// The installed quildo executable as the end-to-end tests run it: installed once per test
// process with `cmake --install`, started with a temporary HOME, spoken to on port 9404 under the
// local host name with the development root CA trusted and verification on. QUILDO_E2E_EXE names
// another build's executable to run instead (the figures before a change).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/test_support.hpp"

namespace quildo::testing {

std::filesystem::path installed_quildo();

class QuildoService {
 public:
  QuildoService();
  // Terminates a process that still runs.
  ~QuildoService();
  QuildoService(const QuildoService&) = delete;
  QuildoService& operator=(const QuildoService&) = delete;

  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path config_dir() const { return home_.path() / "VantrelQuildo"; }
  std::filesystem::path log_dir() const { return config_dir() / "logs"; }
  void write_config(const std::string& text) const;

  // Starts quildo and waits until it answers on port 9404; returns false (with the reason in
  // `failure`) when it ends early or does not answer within 30 s.
  // `args` go on the command line after the program.
  bool start(bool tls = true, const std::map<std::string, std::string>& env = {},
             const std::vector<std::string>& args = {});
  HttpAnswer call(const std::string& method, const std::string& target,
                  const std::map<std::string, std::string>& headers = {},
                  const std::optional<std::string>& body = std::nullopt) const;
  // Waits up to `seconds` for the process to end and returns its exit code.
  std::optional<int> wait(double seconds) { return process_ ? process_->wait(seconds) : std::nullopt; }
  std::string console() const;
  // The running process's id, or -1 before start().
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  const std::string& failure() const { return failure_; }
  bool tls() const { return tls_; }

 private:
  TempDir home_;
  std::unique_ptr<ChildProcess> process_;
  bool tls_ = true;
  std::string failure_;
};

}  // namespace quildo::testing
