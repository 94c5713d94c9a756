// SPDX-License-Identifier: Apache-2.0
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace quildo {
namespace {

TEST(Text, AsciiLowerFoldsOnlyAsciiLetters) {
  // The Turkish dotted capital I (U+0130) and the Kelvin sign (U+212A) stay as they are: folding
  // them would turn a foreign name into an ASCII one.
  EXPECT_EQ(ascii_lower("Content-TYPE: a/B 09@[`{"), "content-type: a/b 09@[`{");
  EXPECT_EQ(ascii_lower("\xC4\xB0x\xE2\x84\xAA"), "\xC4\xB0x\xE2\x84\xAA");
  EXPECT_EQ(ascii_lower(std::string("A\0B", 3)), std::string("a\0b", 3));
  EXPECT_TRUE(ascii_iequals("HTTPS", "https"));
  EXPECT_FALSE(ascii_iequals("https", "http"));
  EXPECT_FALSE(ascii_iequals("@", "`"));  // 0x40 and 0x60 differ by the case bit but are no letters
}

TEST(Text, HexDigitsOfEveryByte) {
  EXPECT_EQ(hex_encode(std::string("\x00\x0f\x7f\x80\xff", 5)), "000f7f80ff");
  std::string out = "%";
  append_hex(out, 0xab, /*upper_case=*/true);
  EXPECT_EQ(out, "%AB");
}

TEST(Text, EscapedBytesStayOnOnePrintableLine) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"GET /a?b=1 HTTP/1.1", "GET /a?b=1 HTTP/1.1"},
      {"say \"hi\"\\", "say \\\"hi\\\"\\\\"},
      {"line\r\nnext\tx\x7f", "line\\x0d\\x0anext\\x09x\\x7f"},
      {"caf\xC3\xA9", "caf\\xc3\\xa9"},
      {std::string("\0", 1), "\\x00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(escape_bytes(c.in), c.out);
  }
}

TEST(Text, TrimTakesOnlyTheNamedBlanksAtEitherEnd) {
  struct Case {
    std::string in;
    std::string_view blanks;
    std::string both;
    std::string end;
  } cases[] = {
      {" \t\n\v\f\rkey = a b\r\n", ASCII_WHITESPACE, "key = a b", " \t\n\v\f\rkey = a b"},
      {"\t gzip \t", HTTP_WHITESPACE, "gzip", "\t gzip"},
      {"\r\n gzip\r\n", HTTP_WHITESPACE, "\r\n gzip\r\n", "\r\n gzip\r\n"},  // a field keeps its line break
      {" \t ", ASCII_WHITESPACE, "", ""},
      {"", ASCII_WHITESPACE, "", ""},
      {"\xC2\xA0x\xC2\xA0", ASCII_WHITESPACE, "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space stays
      {std::string("\0a\0", 3), ASCII_WHITESPACE, std::string("\0a\0", 3), std::string("\0a\0", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim(c.in, c.blanks), c.both);
    EXPECT_EQ(trim_end(c.in, c.blanks), c.end);
  }
}

TEST(Text, HexDigitValueOfEveryByte) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    int expected = -1;
    if (c >= '0' && c <= '9') expected = c - '0';
    if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
    EXPECT_EQ(hex_digit_value(c), expected) << b;
  }
}

TEST(Text, HostOfAUrl) {
  struct Case {
    std::string url;
    std::string netloc;
    std::string host;
  } cases[] = {
      {"https://Vantrel.Example.COM:8443/rest?x#y", "Vantrel.Example.COM:8443", "vantrel.example.com"},
      {"https://user:p%40ss@host.example/", "user:p%40ss@host.example", "host.example"},
      {"https://a@b@evil.example", "a@b@evil.example", "evil.example"},
      {"https://[::1]:9404/quildo", "[::1]:9404", "[::1]"},
      {"https://[FE80::1", "[FE80::1", "[fe80::1"},
      {"//host.example/path", "host.example", "host.example"},
      {"svn+ssh://host.example", "host.example", "host.example"},
      {"https://host.example?q=//other", "host.example", "host.example"},
      {"host.example/path", "", ""},
      {"1http://host.example", "", ""},  // a scheme starts with a letter
      {"ht_tp://host.example", "", ""},
      {"https:/host.example", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_netloc(c.url), c.netloc);
    EXPECT_EQ(url_host(c.url), c.host);
  }
  EXPECT_EQ(netloc_host("Quildo.Localhost:9404"), "quildo.localhost");
  EXPECT_EQ(netloc_host("[::1]:9404"), "[::1]");
}

TEST(Text, Uuid4TextSetsVersionAndVariant) {
  std::array<std::uint8_t, 16> ones{};
  ones.fill(0xff);
  EXPECT_EQ(uuid4_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(uuid4_text({}), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(
      uuid4_text({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}),
      "01234567-89ab-4def-8123-456789abcdef");
}

TEST(Text, Utf8PrefixNeverEndsInsideACharacter) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdef", 10, "abcdef"},
      {"abcdef", 3, "abc"},
      {"abcdef", 0, ""},
      // é (2 bytes), € (3), 😀 (4): kept whole or left out whole.
      {"ab\xC3\xA9", 3, "ab"},
      {"ab\xC3\xA9", 4, "ab\xC3\xA9"},
      {"a\xE2\x82\xAC", 2, "a"},
      {"a\xE2\x82\xAC", 3, "a"},
      {"a\xE2\x82\xAC"
       "b",
       4, "a\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80"
       "b",
       1, ""},
      {"\xF0\x9F\x98\x80"
       "b",
       3, ""},
      {"x\xF0\x9F\x98\x80", 4, "x"},
      {"x\xF0\x9F\x98\x80", 5, "x\xF0\x9F\x98\x80"},
      // Ill-formed bytes are escaped one by one wherever the cut falls, so it falls where it may.
      {"ab\xC3(", 3, "ab\xC3"},
      {"\x80\x80\x80\x80\x80", 2, "\x80\x80"},
      {"a\xE2\x82\xE2\x82\xAC", 3, "a\xE2\x82"},
      {"a\xED\xA0\x80", 3, "a\xED\xA0"},  // a surrogate is no character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(escape_bytes(c.in) + " to " + std::to_string(c.max));
    EXPECT_EQ(utf8_prefix(c.in, c.max), c.out);
  }
}

TEST(Text, EscapeTextKeepsOnlyWhatShowsAsItself) {
  const EscapeStyle utf8{.backslashed = "\\'", .named_controls = true, .keep_utf8 = true};
  const EscapeStyle ascii{.backslashed = "\"\\"};
  struct Case {
    std::string in;
    std::string as_utf8;
    std::string as_ascii;
  } cases[] = {
      {"plain text", "plain text", "plain text"},
      {"it's \"q\" \\", "it\\'s \"q\" \\\\", "it's \\\"q\\\" \\\\"},
      {"cr\r lf\n tab\t esc\x1b del\x7f", "cr\\r lf\\n tab\\t esc\\x1b del\\x7f",
       "cr\\x0d lf\\x0a tab\\x09 esc\\x1b del\\x7f"},
      {std::string("nul\0", 4), "nul\\x00", "nul\\x00"},
      // Well-formed text of every length stays: é, €, 😀.
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\\xc3\\xa9 \\xe2\\x82\\xac \\xf0\\x9f\\x98\\x80"},
      // The C1 controls: U+0080, U+009B (a terminal's CSI) and U+009F; U+00A0 is the first to stay.
      {"\xC2\x80\xC2\x9B"
       "2J\xC2\x9F\xC2\xA0",
       "\\xc2\\x80\\xc2\\x9b"
       "2J\\xc2\\x9f\xC2\xA0",
       "\\xc2\\x80\\xc2\\x9b"
       "2J\\xc2\\x9f\\xc2\\xa0"},
      // Line and paragraph separators, and the bidirectional controls at both ends of each range.
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\xe2\\x80\\xa8\\xe2\\x80\\xa9", "\\xe2\\x80\\xa8\\xe2\\x80\\xa9"},
      {"\xE2\x80\xAA\xE2\x80\xAE\xE2\x81\xA6\xE2\x81\xA9",
       "\\xe2\\x80\\xaa\\xe2\\x80\\xae\\xe2\\x81\\xa6\\xe2\\x81\\xa9",
       "\\xe2\\x80\\xaa\\xe2\\x80\\xae\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
      {"\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA", "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
       "\\xe2\\x80\\xa7\\xe2\\x80\\xaf\\xe2\\x81\\xa5\\xe2\\x81\\xaa"},  // their neighbours stay
      // Ill-formed: a stray continuation, overlong forms, a surrogate, past U+10FFFF, a cut, a
      // lead byte followed by ASCII.
      {"\x80x", "\\x80x", "\\x80x"},
      {"\xC0\xAF\xE0\x80\xAF", "\\xc0\\xaf\\xe0\\x80\\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
      {"\xED\xA0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
      {"\xF4\x90\x80\x80\xF5\x80", "\\xf4\\x90\\x80\\x80\\xf5\\x80", "\\xf4\\x90\\x80\\x80\\xf5\\x80"},
      {"\xE2\x82", "\\xe2\\x82", "\\xe2\\x82"},
      {"\xC3(", "\\xc3(", "\\xc3("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.as_ascii);
    EXPECT_EQ(escape_text(c.in, utf8), c.as_utf8);
    EXPECT_EQ(escape_text(c.in, ascii), c.as_ascii);
    EXPECT_EQ(escape_bytes(c.in), c.as_ascii);
    // What comes out is safe as it is: escaping it again changes nothing.
    EXPECT_EQ(escape_text(c.as_utf8, {.named_controls = true, .keep_utf8 = true}), c.as_utf8);
  }
}

}  // namespace
}  // namespace quildo
