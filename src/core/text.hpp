// Byte-level text helpers shared by every folder: ASCII case folding for protocol names (header
// names, schemes, host names, file extensions) and hexadecimal escapes that keep untrusted bytes
// on one printable log line. Locale-independent; stateless and safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quildo {

// `s` with the ASCII letters A-Z turned into a-z; every other byte, UTF-8 included, stays.
std::string ascii_lower(std::string_view s);

// Whether `a` and `b` are equal when ASCII letters are compared without regard to case.
bool ascii_iequals(std::string_view a, std::string_view b);

// Appends the two hexadecimal digits of `byte` (lower case unless `upper_case`).
void append_hex(std::string& out, unsigned char byte, bool upper_case = false);

// The hexadecimal digits of every byte of `bytes`, lower case.
std::string hex_encode(std::string_view bytes);

// One printable ASCII line for a log: printable ASCII stays, '"' and '\' get a backslash in
// front, every other byte (control characters, DEL, each byte of UTF-8) becomes \xNN.
std::string escape_bytes(std::string_view bytes);

}  // namespace quildo
