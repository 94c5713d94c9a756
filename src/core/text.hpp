// SPDX-License-Identifier: Apache-2.0
// Byte-level text helpers shared by every folder: ASCII case folding for protocol names (header
// names, schemes, host names, file extensions), trimming, hexadecimal digits, the host of a URL,
// the text of a random UUID, and the one escaper that keeps untrusted bytes on one printable log
// line. Locale-independent; stateless and safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quildo {

// `s` with the ASCII letters A-Z turned into a-z; every other byte, UTF-8 included, stays.
std::string ascii_lower(std::string_view s);

// Whether `a` and `b` are equal when ASCII letters are compared without regard to case.
bool ascii_iequals(std::string_view a, std::string_view b);

// The ASCII white space of C's isspace: space, tab, line feed, vertical tab, form feed, return.
inline constexpr std::string_view ASCII_WHITESPACE = " \t\n\v\f\r";
// The optional white space around an HTTP field value: space and tab.
inline constexpr std::string_view HTTP_WHITESPACE = " \t";

// `s` without the bytes of `blanks` at either end (trim) or at its end (trim_end).
std::string_view trim(std::string_view s, std::string_view blanks = ASCII_WHITESPACE);
std::string_view trim_end(std::string_view s, std::string_view blanks = ASCII_WHITESPACE);

// The value of a hexadecimal digit of either case (0-15); -1 for any other byte.
int hex_digit_value(char c);

// Appends the two hexadecimal digits of `byte` (lower case unless `upper_case`).
void append_hex(std::string& out, unsigned char byte, bool upper_case = false);

// The hexadecimal digits of every byte of `bytes`, lower case.
std::string hex_encode(std::string_view bytes);

// The network location of a URL as written: what follows "//" (after an optional scheme) up to
// the next "/", "?" or "#"; "" when there is no "//".
std::string_view url_netloc(std::string_view url);

// The lower-cased host of a network location or a Host header value: no user information, no
// port. An IPv6 address keeps its brackets, so that it can stand in a URL.
std::string netloc_host(std::string_view netloc);

// netloc_host(url_netloc(url)).
std::string url_host(std::string_view url);

// The 36 lower-case characters (groups 8-4-4-4-12) of a version-4 UUID made of `random`, with its
// version and variant bits set.
std::string uuid4_text(std::array<std::uint8_t, 16> random);

// The longest start of `text` of at most `max_bytes` bytes that does not end inside a well-formed
// UTF-8 character, so that a cut never turns the end of a character into stray bytes.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// How escape_text writes the bytes that may not stand as they are in a log line.
struct EscapeStyle {
  // Bytes written with a backslash in front (a quote character, the backslash itself).
  std::string_view backslashed = {};
  // Line feed, return and tab as \n, \r and \t rather than \x0a, \x0d and \x09.
  bool named_controls = false;
  // Whether well-formed UTF-8 stays, but for the characters a terminal or a log viewer would act
  // on: the C1 controls (U+0080-U+009F), the line and paragraph separators (U+2028, U+2029) and
  // the bidirectional controls (U+202A-U+202E, U+2066-U+2069). Those, and every byte of an
  // ill-formed sequence, become \xNN per byte. When false, every byte from 0x80 up does.
  bool keep_utf8 = false;
};

// `text` on one line: the ASCII controls (below 0x20, and 0x7f) and what `style` names escaped.
void append_escaped(std::string& out, std::string_view text, const EscapeStyle& style);
std::string escape_text(std::string_view text, const EscapeStyle& style);

// The access log's form, printable ASCII only: '"' and '\' get a backslash in front, every other
// byte outside printable ASCII (controls, DEL, each byte of UTF-8) becomes \xNN.
std::string escape_bytes(std::string_view bytes);

}  // namespace quildo
