// SPDX-License-Identifier: Apache-2.0
#include "core/text.hpp"

namespace quildo {

namespace {

char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The length of the well-formed UTF-8 sequence at the start of `s` and its code point; 0 when
// the sequence there is ill-formed (a stray continuation byte, an overlong form, a surrogate, a
// value past U+10FFFF, or a cut).
std::size_t utf8_sequence(std::string_view s, char32_t& code_point) {
  const auto lead = static_cast<unsigned char>(s[0]);
  std::size_t length = 0;
  unsigned char low = 0x80;   // the range of the second byte, which excludes the overlong forms,
  unsigned char high = 0xbf;  // the surrogates and the values past U+10FFFF
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code_point = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code_point = lead & 0x0f;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xbf)) return 0;
    code_point = (code_point << 6) | (c & 0x3f);
  }
  return length;
}

// The characters that a terminal or a log viewer acts on rather than shows.
bool is_acting_character(char32_t c) {
  return (c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029 || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069);
}

void append_byte_escape(std::string& out, unsigned char c) {
  out += "\\x";
  append_hex(out, c);
}

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s, std::string_view blanks) {
  const std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return trim_end(s.substr(first), blanks);
}

std::string_view trim_end(std::string_view s, std::string_view blanks) {
  const std::size_t last = s.find_last_not_of(blanks);
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_hex(std::string& out, unsigned char byte, bool upper_case) {
  static constexpr char LOWER[] = "0123456789abcdef";
  static constexpr char UPPER[] = "0123456789ABCDEF";
  const char* digits = upper_case ? UPPER : LOWER;
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0xf]);
}

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) append_hex(out, c);
  return out;
}

std::string_view url_netloc(std::string_view url) {
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto is_scheme_char = [&is_alpha](char c) {
    return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  std::string_view rest = url;
  const std::size_t colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_alpha(url[0])) {
    bool scheme = true;
    for (std::size_t i = 1; i < colon && scheme; ++i) scheme = is_scheme_char(url[i]);
    if (scheme) rest = url.substr(colon + 1);
  }
  if (!rest.starts_with("//")) return {};
  rest.remove_prefix(2);
  return rest.substr(0, rest.find_first_of("/?#"));
}

std::string netloc_host(std::string_view netloc) {
  if (const std::size_t at = netloc.rfind('@'); at != std::string_view::npos) netloc.remove_prefix(at + 1);
  if (!netloc.empty() && netloc.front() == '[') {
    const std::size_t close = netloc.find(']');
    return ascii_lower(close == std::string_view::npos ? netloc : netloc.substr(0, close + 1));
  }
  return ascii_lower(netloc.substr(0, netloc.find(':')));
}

std::string url_host(std::string_view url) { return netloc_host(url_netloc(url)); }

std::string uuid4_text(std::array<std::uint8_t, 16> random) {
  random[6] = static_cast<std::uint8_t>((random[6] & 0x0f) | 0x40);  // version 4
  random[8] = static_cast<std::uint8_t>((random[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < random.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    append_hex(out, random[i]);
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Only a character that begins in the last three bytes kept can reach past the cut.
  for (std::size_t back = 1; back <= 3 && back <= max_bytes; ++back) {
    const std::size_t start = max_bytes - back;
    const auto c = static_cast<unsigned char>(text[start]);
    if (c >= 0x80 && c < 0xc0) continue;  // a continuation byte: its lead lies further back
    char32_t code_point = 0;
    const std::size_t length = c >= 0xc0 ? utf8_sequence(text.substr(start), code_point) : 0;
    if (length > back) return text.substr(0, start);
    break;
  }
  return text.substr(0, max_bytes);
}

void append_escaped(std::string& out, std::string_view text, const EscapeStyle& style) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      char32_t code_point = 0;
      const std::size_t length = style.keep_utf8 ? utf8_sequence(text.substr(i), code_point) : 0;
      if (length == 0) {
        append_byte_escape(out, c);
      } else if (is_acting_character(code_point)) {
        for (std::size_t j = 0; j < length; ++j) append_byte_escape(out, static_cast<unsigned char>(text[i + j]));
        i += length - 1;
      } else {
        out.append(text.substr(i, length));
        i += length - 1;
      }
    } else if (style.backslashed.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c != 0x7f) {
      out.push_back(static_cast<char>(c));
    } else if (style.named_controls && c == '\n') {
      out += "\\n";
    } else if (style.named_controls && c == '\r') {
      out += "\\r";
    } else if (style.named_controls && c == '\t') {
      out += "\\t";
    } else {
      append_byte_escape(out, c);
    }
  }
}

std::string escape_text(std::string_view text, const EscapeStyle& style) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, style);
  return out;
}

std::string escape_bytes(std::string_view bytes) { return escape_text(bytes, {.backslashed = "\"\\"}); }

}  // namespace quildo
