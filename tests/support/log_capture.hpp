// SPDX-License-Identifier: Apache-2.0
// Logging into a private folder for a test's lifetime, with every error-log record kept in memory
// so a test can assert what was said, at which level, and how often.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "support/test_support.hpp"

namespace quildo::testing {

class LogCapture {
 public:
  struct Record {
    int level;
    std::string ctx;
    std::string message;
    std::string traceback;
  };

  LogCapture() {
    log::init(dir_.path(), log::LEVEL_DEBUG, /*capture_stderr=*/false);
    log::add_error_sink([this](int level, const std::string& ctx, const std::string& message, const std::string& tb) {
      std::lock_guard<std::mutex> guard(mutex_);
      records_.push_back(Record{level, ctx, message, tb});
    });
  }
  ~LogCapture() { log::shutdown(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records() {
    std::lock_guard<std::mutex> guard(mutex_);
    return records_;
  }
  // Records whose message begins with `prefix`, in order.
  std::vector<Record> starting(std::string_view prefix) {
    std::vector<Record> out;
    for (Record& r : records()) {
      if (std::string_view(r.message).substr(0, prefix.size()) == prefix) out.push_back(std::move(r));
    }
    return out;
  }
  // The messages that begin with `prefix`, in order.
  std::vector<std::string> messages(std::string_view prefix) {
    std::vector<std::string> out;
    for (Record& r : starting(prefix)) out.push_back(std::move(r.message));
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    records_.clear();
  }
  const std::filesystem::path& folder() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::mutex mutex_;  // guards records_
  std::vector<Record> records_;
};

}  // namespace quildo::testing
