// SPDX-License-Identifier: Apache-2.0
#include "core/pattern.hpp"

// This must be defined before pcre2.h is included, because it selects the 8-bit code-unit
// functions that the byte-based std::string_view subjects need.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdint>
#include <new>

namespace quildo {

namespace {

struct MatchDataFree {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

}  // namespace

// Keeps the PCRE2 types out of the header; the deleter frees the compiled code when the Pattern
// goes away.
struct Pattern::Code {
  struct CodeFree {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
  };
  std::unique_ptr<pcre2_code, CodeFree> compiled;
};

Pattern::Pattern(std::string_view pattern, PatternOptions options) : code_(std::make_unique<Code>()) {
  std::uint32_t flags = 0;
  if (options.caseless) flags |= PCRE2_CASELESS;
  if (options.dollar_end_only) flags |= PCRE2_DOLLAR_ENDONLY;
  // UCP gives \w, \s and \d their Unicode meaning, and MATCH_INVALID_UTF lets a subject with bad
  // UTF-8 be matched instead of making pcre2_match fail.
  if (options.unicode) flags |= PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error, &offset, nullptr);
  if (code == nullptr) {
    std::array<PCRE2_UCHAR, 256> text{};
    pcre2_get_error_message(error, text.data(), text.size());
    // The offset counts code units into the pattern, up to the point where compilation gave up.
    throw PatternError("pattern does not compile at " + std::to_string(offset) + ": " +
                       reinterpret_cast<const char*>(text.data()));
  }
  code_->compiled.reset(code);
}

// Defined here because Code is complete only in this file, and unique_ptr<Code> needs the complete
// type to destroy it.
Pattern::~Pattern() = default;

std::string Pattern::Match::group(std::string_view subject, std::size_t n) const {
  if (n >= groups.size() || groups[n].first == UNSET) return {};
  return std::string(subject.substr(groups[n].first, groups[n].second - groups[n].first));
}

std::optional<Pattern::Match> Pattern::search(std::string_view subject) const {
  // Each call makes its own match data, sized from the pattern's capture count, so concurrent
  // searches share only the compiled code, which is read-only.
  std::unique_ptr<pcre2_match_data, MatchDataFree> data(
      pcre2_match_data_create_from_pattern(code_->compiled.get(), nullptr));
  if (!data) throw std::bad_alloc();
  const int rc = pcre2_match(code_->compiled.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                             data.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  // Any negative code other than no-match, such as a hit resource limit, throws rather than being
  // read as "no match".
  if (rc < 0) throw PatternError("pattern matching failed with code " + std::to_string(rc));
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  // The count is the capture count plus one; for a pattern with three groups there are four pairs,
  // and a group that did not take part has PCRE2_UNSET as its start.
  const std::uint32_t pairs = pcre2_get_ovector_count(data.get());
  Match match;
  match.groups.reserve(pairs);
  for (std::uint32_t i = 0; i < pairs; ++i) {
    if (ovector[2 * i] == PCRE2_UNSET) {
      match.groups.emplace_back(Match::UNSET, Match::UNSET);
    } else {
      match.groups.emplace_back(ovector[2 * i], ovector[2 * i + 1]);
    }
  }
  return match;
}

}  // namespace quildo
