// Repeated refusals of one kind said once per interval with their count: a flood of them writes a
// line a minute instead of a line a request, and the line still tells how many there were.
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
  explicit RefusalLog(const Clock& clock, double interval_seconds = 60);

  // Whether a refusal of `kind` is to be written now: then the number of refusals of that kind
  // left unwritten since its last line (0 for the first); nullopt when this one is left out.
  std::optional<std::size_t> admit(std::string_view kind);

 private:
  struct Kind {
    double last = 0;
    std::size_t left_out = 0;
  };
  const Clock& clock_;
  const double interval_;
  std::mutex mutex_;
  std::unordered_map<std::string, Kind> kinds_;  // guarded by mutex_
};

// " (and 12 more like it)" for a count of refusals left out, "" for none.
std::string left_out_note(std::size_t left_out);

}  // namespace quildo
