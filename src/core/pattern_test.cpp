// SPDX-License-Identifier: Apache-2.0
#include "core/pattern.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quildo {
namespace {

// Each case builds its own Pattern; the designated initializers leave the other options at their
// defaults, so Unicode mode is on unless a case turns it off.
TEST(Pattern, OptionsDecideWhatMatches) {
  struct Case {
    const char* name;
    const char* pattern;
    PatternOptions options;
    std::string subject;
    bool matches;
  } cases[] = {
      {"case matters by default", "^abc$", {}, "ABC", false},
      {"caseless", "^abc$", {.caseless = true}, "ABC", true},
      {"$ takes a final line feed by default", "^abc$", {}, "abc\n", true},
      {"$ only at the very end", "^abc$", {.dollar_end_only = true}, "abc\n", false},
      {"Unicode \\w takes letters beyond ASCII", "^\\w+$", {}, "gr\xC3\xBC\xC3\x9F", true},
      {"byte mode \\w stays ASCII", "^\\w+$", {.unicode = false}, "gr\xC3\xBC\xC3\x9F", false},
      {"an invalid UTF-8 byte matches no character", "^\\w+$", {}, "ab\xFF", false},
      {"the valid parts of invalid UTF-8 still match",
       "b",
       {},
       "a\xFF"
       "b",
       true},
      {"the Kelvin sign folds to k in Unicode mode", "^k$", {.caseless = true}, "\xE2\x84\xAA", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Pattern(c.pattern, c.options).matches(c.subject), c.matches);
  }
}

TEST(Pattern, GroupsGiveTheirTextAndUnsetGroupsGiveNothing) {
  // The three named groups are numbered 1 to 3 in order, so a match holds four pairs, with group 0
  // first.
  const Pattern p(R"(^(?P<scheme>\w+)://(?P<host>[^:/]+)(?P<port>:\d+)?$)");
  const std::string url = "https://example.org";
  const std::optional<Pattern::Match> m = p.search(url);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(url, 0), url);
  EXPECT_EQ(m->group(url, 1), "https");
  EXPECT_EQ(m->group(url, 2), "example.org");
  // The optional port group did not take part, so both of its offsets are UNSET and its text is
  // empty.
  EXPECT_EQ(m->groups[3].first, Pattern::Match::UNSET);
  EXPECT_EQ(m->group(url, 3), "");
  EXPECT_EQ(m->group(url, 99), "");
  // The host class excludes ':', the port needs digits and `$` anchors the end, so ":x" leaves no
  // way to match.
  EXPECT_FALSE(p.search("https://example.org:x"));
}

TEST(Pattern, ABrokenPatternIsRefusedAtConstruction) { EXPECT_THROW(Pattern("(unclosed"), PatternError); }

TEST(Pattern, OneCompiledPatternServesManyThreads) {
  static const Pattern p("^(\\w+-)+\\w+$", {.caseless = true, .dollar_end_only = true});
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the counters need no lock; they are read only after
  // every join.
  std::vector<int> hits(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Even iterations match and odd ones do not, since the space fits neither \w nor '-', which
      // gives 1000 hits out of 2000.
      for (int i = 0; i < 2000; ++i) hits[t] += p.matches(i % 2 == 0 ? "ab-cd-ef" : "ab cd") ? 1 : 0;
    });
  }
  for (std::thread& t : threads) t.join();
  for (int h : hits) EXPECT_EQ(h, 1000);
}

}  // namespace
}  // namespace quildo
