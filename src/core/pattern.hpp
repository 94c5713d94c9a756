// SPDX-License-Identifier: Apache-2.0
// A regular expression compiled once (PCRE2) and matched from any number of threads: every regex
// that sees outside input goes through it. The compiled code is read-only after construction and
// each match gets its own match data, so one Pattern may be shared by every thread; it is usually
// a function-local static.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quildo {

class PatternError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PatternOptions {
  bool caseless = false;
  // "$" matches only at the very end of the subject, never before a final line feed.
  bool dollar_end_only = false;
  // Code points and Unicode \w \s \d; a subject that is not valid UTF-8 still matches its valid
  // parts only, an invalid byte never matches any character. Off: bytes, with ASCII classes.
  bool unicode = true;
};

class Pattern {
 public:
  // Throws PatternError when the pattern does not compile (a programming error).
  explicit Pattern(std::string_view pattern, PatternOptions options = {});
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  struct Match {
    static constexpr std::size_t UNSET = static_cast<std::size_t>(-1);
    // Byte offsets [begin, end) of the whole match (group 0) and of every group; UNSET for a
    // group that did not take part.
    std::vector<std::pair<std::size_t, std::size_t>> groups;

    // The text of group `n` in `subject`; "" when it did not take part.
    std::string group(std::string_view subject, std::size_t n) const;
  };

  // The first match anywhere in `subject`; nullopt when there is none. A failure of the matcher
  // itself (a resource limit) throws PatternError, so no check passes by accident.
  std::optional<Match> search(std::string_view subject) const;

  // Whether the pattern matches anywhere in `subject`; throws as search() does.
  bool matches(std::string_view subject) const { return search(subject).has_value(); }

 private:
  struct Code;
  std::unique_ptr<Code> code_;
};

}  // namespace quildo
