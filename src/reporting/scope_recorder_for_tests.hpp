// SPDX-License-Identifier: Apache-2.0
// Test helper: records, for every error record logged after construction, the report scope that
// was open on the logging thread. The log keeps its sinks until log::shutdown() or the next
// log::init(), so the recorder's state is shared with its sink and may outlive the recorder.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "reporting/scope.hpp"

namespace quildo::testing {

class ErrorScopeRecorder {
 public:
  using Record = std::pair<std::string, std::optional<ReportScope>>;  // message, scope

  ErrorScopeRecorder() {
    log::add_error_sink(
        [state = state_](int level, const std::string&, const std::string& message, const std::string&) {
          if (level < log::LEVEL_ERROR) return;
          std::lock_guard lock(state->records_mutex);
          state->records.emplace_back(message, current_scope());
        });
  }

  std::vector<Record> records() const {
    std::lock_guard lock(state_->records_mutex);
    return state_->records;
  }

 private:
  struct State {
    std::mutex records_mutex;  // guards records
    std::vector<Record> records;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quildo::testing
