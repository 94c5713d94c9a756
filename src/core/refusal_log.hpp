// SPDX-License-Identifier: Apache-2.0
// Repeated refusals of one kind said at most `burst` times per interval, the next line with the
// count of those left out: a flood of them writes a few lines a minute instead of a line a
// request, and the lines still tell how many there were.
// Safe from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.hpp"

namespace quildo {

class RefusalLog {
 public:
  // Kinds are a few fixed texts; past this many the oldest are forgotten.
  static constexpr std::size_t MAX_KINDS = 64;

  // `clock` must outlive this object.
  RefusalLog(const Clock& clock, double interval_seconds = 60, std::size_t burst = 1);

  // Whether a refusal of `kind` is to be written now: then the number of refusals of that kind
  // left unwritten since its last line (0 for the first); nullopt when this one is left out.
  std::optional<std::size_t> admit(std::string_view kind);

 private:
  struct Kind {
    double window_start = 0;  // when the kind's current interval began
    std::size_t written = 0;  // lines written in it
    std::size_t left_out = 0;
  };
  const Clock& clock_;
  const double interval_;
  const std::size_t burst_;
  std::mutex mutex_;
  std::unordered_map<std::string, Kind> kinds_;  // guarded by mutex_
};

// " (and 12 more like it)" for a count of refusals left out, "" for none.
std::string left_out_note(std::size_t left_out);

}  // namespace quildo
