// SPDX-License-Identifier: Apache-2.0
#include "settings/ini.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quildo {
namespace {

using Items = IniDocument::Items;

// Reads the text as if it began with "[global]" and returns that section's interpolated items,
// with DEFAULT keys first.
IniDocument::Items global_items(const std::string& text) {
  return IniDocument::parse(text, "/cfg/config.txt", "global").items("global");
}

TEST(IniDocument, ReadsValuesLikeTheConfigFileRules) {
  struct Case {
    std::string name;
    std::string text;
    Items expected;
  };
  // Example for the indent case: "  a = 1" sets the key indent to 2, "b = 2" resets it to 0, and "
  // c" (indent 3, deeper than 0) continues b. In "[x] tail", ']' is found at index 2, so section
  // "x" opens and a goes there, leaving global empty.
  const std::vector<Case> cases = {
      {"blanks stripped, first = splits", "  key =  a=b  \n", {{"key", "a=b"}}},
      {"keys folded to lower case", "SSL = 1\nMixed_Key=2", {{"ssl", "1"}, {"mixed_key", "2"}}},
      {"colon is not a separator", "url = http://x:80\n", {{"url", "http://x:80"}}},
      {"comments are whole lines only", "# c\n  ; c\nk = v # not a comment\n", {{"k", "v # not a comment"}}},
      {"empty value", "k =\n", {{"k", ""}}},
      {"continuation joined with line feeds", "k = a\n  b\n\t c\nn = 1", {{"k", "a\nb\nc"}, {"n", "1"}}},
      {"empty lines inside a value kept, trailing dropped", "k = a\n\n  b\n\n\nn = 1\n", {{"k", "a\n\nb"}, {"n", "1"}}},
      {"comment lines inside a value vanish", "k = a\n  # c\n  b\n", {{"k", "a\nb"}}},
      {"continuation is relative to the key's own indent", "  a = 1\nb = 2\n   c\n", {{"a", "1"}, {"b", "2\nc"}}},
      {"last duplicate wins, first place kept", "a = 1\nb = 2\nA = 3\n", {{"a", "3"}, {"b", "2"}}},
      {"other sections ignored", "a = 1\n[other]\nb = 2\n", {{"a", "1"}}},
      {"the implicit section can be reopened", "a = 1\n[other]\nb = 2\n[global]\nc = 3\n", {{"a", "1"}, {"c", "3"}}},
      {"DEFAULT keys count first", "a = 1\n[DEFAULT]\nd = x\na = 0\n", {{"d", "x"}, {"a", "1"}}},
      {"lower-case default is an ordinary section", "[default]\nd = x\n", {}},
      {"percent escape", "p = 100%%\n", {{"p", "100%"}}},
      {"reference to a key of the section",
       "host = h.example\nurl = https://%(HOST)s/x\n",
       {{"host", "h.example"}, {"url", "https://h.example/x"}}},
      {"reference resolved after the whole file", "url = %(host)s\nhost = late\n", {{"url", "late"}, {"host", "late"}}},
      {"reference to a DEFAULT key", "[DEFAULT]\nbase = b\n[global]\nv = %(base)s/c\n", {{"base", "b"}, {"v", "b/c"}}},
      {"nested references", "a = %(b)s!\nb = %(c)s%%\nc = z\n", {{"a", "z%!"}, {"b", "z%"}, {"c", "z"}}},
      {"CR LF and lone CR line ends", "a = 1\r\nb = 2\rc = 3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"section header with trailing text", "[x] tail\na = 1\n", {}},
  };
  // SCOPED_TRACE puts the case name into any failure inside the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(global_items(c.text), c.expected);
  }
}

TEST(IniDocument, ParsingErrorListsEveryBadLineNumberedAfterTheImplicitHeader) {
  std::string text = "a = 1\nno separator here\n= no key\n";
  // The eight valid keys push the last errors to two-digit line numbers, which shows the "%2d"
  // padding: " 3" against "13".
  for (int i = 0; i < 8; ++i) {
    // Appended piece by piece: GCC 12 at -O3 misreads "literal" + std::string&& as an
    // overlapping copy (-Wrestrict).
    text += 'k';
    text += std::to_string(i);
    text += " = v\n";
  }
  text += "[]\n'quoted' line\n";
  try {
    IniDocument::parse(text, "/cfg/config.txt", "global");
    FAIL() << "no error";
  } catch (const IniParsingError& e) {
    // The last line holds single quotes, so it is quoted with double quotes, as the expected text
    // shows.
    EXPECT_EQ(std::string(e.what()),
              "Source contains parsing errors: '/cfg/config.txt'\n"
              "\t[line  3]: 'no separator here'\n"
              "\t[line  4]: '= no key'\n"
              "\t[line 13]: '[]'\n"
              "\t[line 14]: \"'quoted' line\"");
    // Every bad line is collected into one exception; reading does not stop at the first.
    EXPECT_EQ(e.errors().size(), 4u);
    EXPECT_EQ(e.source(), "/cfg/config.txt");
  }
}

TEST(IniDocument, ABadLineDoesNotEndTheValueBeforeIt) {
  // "b" is indented deeper than the bad line, so it continues "a" rather than being reported.
  try {
    IniDocument::parse("a = 1\nbad\n  b\nalso bad\n", "src", "global");
    FAIL() << "no error";
  } catch (const IniParsingError& e) {
    EXPECT_EQ(e.errors(), (std::vector<std::pair<int, std::string>>{{3, "bad"}, {5, "also bad"}}));
  }
}

TEST(IniDocument, InterpolationErrors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // A cycle is found through the set of keys being expanded, and the message names the top-level
  // option and its raw value, here 'a' and '%(b)s'. The reference key is lower-cased before
  // lookup, so 'MISSING' is reported as 'missing'. "%(b)" fails because no 's' follows the ')'.
  const std::vector<Case> cases = {
      {"a = 50%\n", "'%' must be followed by '%' or '(', found: '%'"},
      {"a = %x\n", "'%' must be followed by '%' or '(', found: '%x'"},
      {"a = %(b\n", "bad interpolation variable reference '%(b'"},
      {"a = %()s\n", "bad interpolation variable reference '%()s'"},
      {"a = %(b)\nb = 1\n", "bad interpolation variable reference '%(b)'"},
      {"a = x%(MISSING)s\n",
       "Bad value substitution: option 'a' in section 'global' contains an interpolation key 'missing' which is not "
       "a valid option name. Raw value: 'x%(MISSING)s'"},
      {"a = %(b)s\nb = %(a)s\n",
       "Recursion limit exceeded in value substitution: option 'a' in section 'global' contains an interpolation key "
       "which cannot be substituted in 10 steps. Raw value: '%(b)s'"},
      // A bad value anywhere in the section counts, whether or not anyone uses that key.
      {"unused = %\n", "'%' must be followed by '%' or '(', found: '%'"},
      // Keys of other sections are not visible.
      {"a = %(b)s\n[other]\nb = 1\n",
       "Bad value substitution: option 'a' in section 'global' contains an interpolation key 'b' which is not a "
       "valid option name. Raw value: '%(b)s'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      global_items(c.text);
      // ADD_FAILURE is non-fatal, unlike FAIL, so the loop goes on to the remaining cases.
      ADD_FAILURE() << "no error";
    } catch (const IniInterpolationError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Levels of values that each refer to the level below `fan_out` times; level 0 is `leaf`.
std::string nested_references(int levels, int fan_out, const std::string& leaf) {
  // Level k holds fan_out^k copies of the leaf. With 2 levels, a fan-out of 8 and a 1024-byte
  // leaf, l1 is 8192 bytes and l2 is 65536 bytes, which the "longer than" check still allows.
  std::string text = "l0 = " + leaf + "\n";
  for (int level = 1; level <= levels; ++level) {
    text += "l" + std::to_string(level) + " = ";
    for (int i = 0; i < fan_out; ++i) text += "%(l" + std::to_string(level - 1) + ")s";
    text += "\n";
  }
  return text;
}

// A chain of `length` values, each holding "%" and referring to the next.
std::string reference_chain(int length) {
  std::string text;
  for (int i = 1; i < length; ++i) text += "c" + std::to_string(i) + " = %(c" + std::to_string(i + 1) + ")s\n";
  // The last link holds "%%" because a referenced value without '%' is copied without adding a
  // level; this way c10 has depth 1 and c1 has depth equal to the chain length.
  return text + "c" + std::to_string(length) + " = end%%\n";
}

TEST(IniDocument, InterpolationIsBoundedInSizeAndDepth) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // the start of the message; "" when the text reads
  };
  // b0 is 1 KiB, b1 is 8 KiB, and b2 is 56 KiB. b2 is expanded once, but each k value charges its
  // own 57344 bytes. The budget is about 1 MiB plus twice the raw text, so it runs out after
  // roughly eighteen k values, and the expected message stops at 'k.
  std::string wide;  // 40 values of 56 KiB each: every one fits, all together do not
  wide += "b0 = " + std::string(1024, 'x') + "\n";
  wide += "b1 = %(b0)s%(b0)s%(b0)s%(b0)s%(b0)s%(b0)s%(b0)s%(b0)s\n";
  wide += "b2 = %(b1)s%(b1)s%(b1)s%(b1)s%(b1)s%(b1)s%(b1)s\n";
  for (int i = 0; i < 40; ++i) wide += "k" + std::to_string(i) + " = %(b2)s\n";
  // For exploding references, l_k is 10·7^k bytes: l4 is 24010 and l5 is 168070, the first above
  // 65536. The size error names the key being expanded (l5), not the top-level option.
  const std::vector<Case> cases = {
      // 9 levels of 7 references: 4.6 GB once expanded, from a few hundred bytes.
      {"exploding references", nested_references(9, 7, "0123456789"),
       "Value substitution makes option 'l5' in section 'global' longer than 65536 bytes. Raw value: "
       "'%(l4)s%(l4)s"},
      {"one value just within the bound", nested_references(2, 8, std::string(1024, 'x')), ""},
      {"one value past the bound", nested_references(2, 8, std::string(1024, 'x') + "y"),
       "Value substitution makes option 'l2' in section 'global' longer than 65536 bytes."},
      {"many values within the bound, too much together", wide,
       "Value substitution makes the section 'global' too large: option 'k"},
      {"chain of 10 values", reference_chain(10), ""},
      {"chain of 11 values", reference_chain(11),
       "Recursion limit exceeded in value substitution: option 'c1' in section 'global'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const Items items = global_items(c.text);
      // An empty error string means the text must read; otherwise only the start of the message is
      // compared.
      EXPECT_EQ(c.error, "") << "no error";
    } catch (const IniInterpolationError& e) {
      EXPECT_NE(c.error, "") << e.what();
      EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << e.what();
    }
  }
}

// With an empty leaf every value is empty, and l10 reaches depth 10, exactly the limit. The test
// finishes in time only because each key's result is cached and reused.
TEST(IniDocument, EachValueIsExpandedOnce) {
  // 7^10 paths through references to empty values: walking each path would take minutes.
  const Items items = global_items(nested_references(10, 7, ""));
  ASSERT_EQ(items.size(), 11u);
  for (const auto& [key, value] : items) EXPECT_EQ(value, "") << key;
  // A value used by many others is the same everywhere.
  EXPECT_EQ(global_items("a = %(b)s-%(b)s\nb = %(c)s%(c)s\nc = 1%%\n"),
            (Items{{"a", "1%1%-1%1%"}, {"b", "1%1%"}, {"c", "1%"}}));
}

// The upper-case second round folds to the same keys, so each key keeps the place of its first
// entry and takes its later value: items[12345] is key12345 with v12345.
TEST(IniDocument, ManyKeysAndSectionsReadInOnePass) {
  // Linear work: 100,000 keys, each given twice, and 20,000 sections; the keys alone took 43 s
  // when every key was looked up by walking the ones before it.
  constexpr int KEYS = 100'000;
  constexpr int SECTIONS = 20'000;
  std::string text;
  for (int i = 0; i < KEYS; ++i) text += "key" + std::to_string(i) + " = first\n";
  for (int i = 0; i < KEYS; ++i) text += "KEY" + std::to_string(i) + " = v" + std::to_string(i) + "\n";
  text += "last = %(key99999)s\n";
  for (int i = 0; i < SECTIONS; ++i) text += "[s" + std::to_string(i) + "]\nk = " + std::to_string(i) + "\n";
  const IniDocument doc = IniDocument::parse(text, "big", "global");
  const Items items = doc.items("global");
  // 100,000 keys plus "last", which takes the second value of key99999.
  ASSERT_EQ(items.size(), static_cast<std::size_t>(KEYS) + 1);
  EXPECT_EQ(items[12345], (std::pair<std::string, std::string>{"key12345", "v12345"}));
  EXPECT_EQ(items.back(), (std::pair<std::string, std::string>{"last", "v99999"}));
  ASSERT_NE(doc.raw("s19999", "k"), nullptr);
  EXPECT_EQ(*doc.raw("s19999", "k"), "19999");
}

// "DEFAULT" is not reported as a section. raw() lower-cases the key, returns text without
// interpolation, and falls back to DEFAULT: "b" is found for s. Global's "a" is not visible from
// s, and items() on a missing section throws std::out_of_range.
TEST(IniDocument, RawValuesAndSections) {
  const IniDocument doc = IniDocument::parse("a = %(b)s\n[DEFAULT]\nb = 1\n[s]\nc = 2\n", "src", "global");
  EXPECT_TRUE(doc.has_section("global"));
  EXPECT_TRUE(doc.has_section("s"));
  EXPECT_FALSE(doc.has_section("DEFAULT"));
  ASSERT_NE(doc.raw("global", "A"), nullptr);
  EXPECT_EQ(*doc.raw("global", "A"), "%(b)s");
  ASSERT_NE(doc.raw("s", "b"), nullptr);
  EXPECT_EQ(*doc.raw("s", "b"), "1");
  EXPECT_EQ(doc.raw("s", "a"), nullptr);
  EXPECT_THROW(doc.items("missing"), std::out_of_range);
}

}  // namespace
}  // namespace quildo
