#include "core/text.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quildo
