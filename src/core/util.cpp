// SPDX-License-Identifier: Apache-2.0
// Platform-independent file helpers: digests, copies, timestamp text, canonical paths, removal.
#include "core/util.hpp"

#include <botan/hash.h>
#include <botan/hex.h>
#include <utf8proc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <istream>
#include <iterator>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <vector>

namespace quildo {

namespace {

std::unique_ptr<Botan::HashFunction> make_hash(std::string_view algo) {
  std::unique_ptr<Botan::HashFunction> hash = Botan::HashFunction::create(std::string(algo));
  if (!hash) throw std::invalid_argument("unknown digest algorithm: " + std::string(algo));
  return hash;
}

std::string hex_digest(Botan::HashFunction& hash) { return Botan::hex_encode(hash.final(), /*uppercase=*/false); }

// ---- canonical_path --------------------------------------------------------------------------

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

constexpr utf8proc_int32_t CAPITAL_SIGMA = 0x03A3;
constexpr utf8proc_int32_t SMALL_SIGMA = 0x03C3;
constexpr utf8proc_int32_t FINAL_SIGMA = 0x03C2;
constexpr utf8proc_int32_t CAPITAL_I_WITH_DOT = 0x0130;
constexpr utf8proc_int32_t COMBINING_DOT_ABOVE = 0x0307;

// The Cased property: lower case, upper case or title case letters.
bool is_cased(utf8proc_int32_t c) {
  return utf8proc_islower(c) || utf8proc_isupper(c) || utf8proc_category(c) == UTF8PROC_CATEGORY_LT;
}

// The Case_Ignorable property: marks, format characters, modifier letters and symbols, and the
// word-break MidLetter / MidNumLet / Single_Quote characters.
bool is_case_ignorable(utf8proc_int32_t c) {
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      break;
  }
  static constexpr utf8proc_int32_t WORD_INNER_PUNCTUATION[] = {0x0027, 0x002E, 0x003A, 0x00B7, 0x0387, 0x055F,
                                                                0x05F4, 0x2018, 0x2019, 0x2024, 0x2027, 0xFE13,
                                                                0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A};
  return std::find(std::begin(WORD_INNER_PUNCTUATION), std::end(WORD_INNER_PUNCTUATION), c) !=
         std::end(WORD_INNER_PUNCTUATION);
}

// A capital sigma is final when a cased letter precedes it and none follows it (case-ignorable
// characters in between are skipped on both sides).
bool is_final_sigma(const std::vector<utf8proc_int32_t>& cps, std::size_t i) {
  std::size_t j = i;
  bool cased_before = false;
  while (j > 0) {
    --j;
    if (!is_case_ignorable(cps[j])) {
      cased_before = is_cased(cps[j]);
      break;
    }
  }
  if (!cased_before) return false;
  for (std::size_t k = i + 1; k < cps.size(); ++k) {
    if (!is_case_ignorable(cps[k])) return !is_cased(cps[k]);
  }
  return true;
}

void append_code_point(std::string& out, utf8proc_int32_t c) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(c, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// NFC, then full lower case, of a run of valid UTF-8.
void canonicalize_run(std::string_view run, std::string& out) {
  if (run.empty()) return;
  utf8proc_uint8_t* raw = nullptr;
  utf8proc_ssize_t len =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(run.data()), static_cast<utf8proc_ssize_t>(run.size()),
                   &raw, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  std::unique_ptr<utf8proc_uint8_t, FreeDeleter> nfc(raw);
  if (len < 0) {
    if (len == UTF8PROC_ERROR_NOMEM) throw std::bad_alloc();
    out.append(run);  // cannot happen for a validated run; keep the text rather than lose it
    return;
  }
  std::vector<utf8proc_int32_t> cps;
  cps.reserve(static_cast<std::size_t>(len));
  for (utf8proc_ssize_t pos = 0; pos < len;) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(nfc.get() + pos, len - pos, &c);
    if (n <= 0) break;
    cps.push_back(c);
    pos += n;
  }
  for (std::size_t i = 0; i < cps.size(); ++i) {
    utf8proc_int32_t c = cps[i];
    if (c == CAPITAL_I_WITH_DOT) {
      out.push_back('i');
      append_code_point(out, COMBINING_DOT_ABOVE);
    } else if (c == CAPITAL_SIGMA) {
      append_code_point(out, is_final_sigma(cps, i) ? FINAL_SIGMA : SMALL_SIGMA);
    } else {
      append_code_point(out, utf8proc_tolower(c));
    }
  }
}

}  // namespace

std::string get_checksum(const std::filesystem::path& path, std::string_view algo) {
  std::unique_ptr<Botan::HashFunction> hash = make_hash(algo);
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return "";
    std::vector<char> buf(CHECKSUM_BUFFER_SIZE);
    for (;;) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      if (in.bad()) return "";
      std::streamsize n = in.gcount();
      if (n <= 0) break;
      hash->update(reinterpret_cast<const std::uint8_t*>(buf.data()), static_cast<std::size_t>(n));
      if (in.eof()) break;
    }
  } catch (const std::ios_base::failure&) {
    return "";
  }
  return hex_digest(*hash);
}

std::string copyfileobj2(std::istream& src, std::ostream& dst, std::size_t chunk, std::string_view algo) {
  if (chunk == 0) throw std::invalid_argument("copyfileobj2: chunk size must be positive");
  std::unique_ptr<Botan::HashFunction> hash = make_hash(algo);
  std::vector<char> buf(chunk);
  for (;;) {
    src.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (src.bad()) throw std::ios_base::failure("copyfileobj2: read error");
    std::streamsize n = src.gcount();
    if (n <= 0) break;
    // Hash first, then write the same buffer: the digest is of exactly what reaches the target.
    hash->update(reinterpret_cast<const std::uint8_t*>(buf.data()), static_cast<std::size_t>(n));
    dst.write(buf.data(), n);
    if (!dst) throw std::ios_base::failure("copyfileobj2: write error");
    if (src.eof()) break;
  }
  dst.flush();
  if (!dst) throw std::ios_base::failure("copyfileobj2: write error");
  return hex_digest(*hash);
}

std::optional<std::string> timestamp_to_str(double seconds) {
  if (seconds == 0) return std::nullopt;
  if (!std::isfinite(seconds)) throw std::invalid_argument("timestamp_to_str: time is not finite");
  // Whole seconds and microseconds, the fraction rounded half to even.
  double whole_part = 0;
  double frac = std::modf(seconds, &whole_part);
  double us_rounded = std::nearbyint(frac * 1e6);
  // Years 1 to 9999 lie within +-2.6e11 seconds of the epoch.
  if (std::fabs(whole_part) > 4e11) throw std::invalid_argument("timestamp_to_str: year out of range");
  std::int64_t whole = static_cast<std::int64_t>(whole_part);
  std::int64_t us = static_cast<std::int64_t>(us_rounded);
  if (us >= 1'000'000) {
    whole += 1;
    us -= 1'000'000;
  } else if (us < 0) {
    whole -= 1;
    us += 1'000'000;
  }
  std::int64_t days = whole / 86400;
  std::int64_t secs = whole % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  int year = static_cast<int>(ymd.year());
  if (year < 1 || year > 9999) throw std::invalid_argument("timestamp_to_str: year out of range");
  char out[40];
  std::snprintf(out, sizeof(out), "%04d-%02u-%02u %02d:%02d:%02d.%06d", year, static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60), static_cast<int>(us));
  return std::string(out);
}

std::string canonical_path(std::string_view path) {
  // ASCII text is already NFC; its lower case is the ASCII lower case.
  bool ascii = true;
  for (char ch : path) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(path);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }
  // Valid runs are normalised one by one; a byte that is not valid UTF-8 stays as it is and
  // separates the runs around it.
  std::string out;
  out.reserve(path.size());
  const auto* data = reinterpret_cast<const utf8proc_uint8_t*>(path.data());
  const auto size = static_cast<utf8proc_ssize_t>(path.size());
  utf8proc_ssize_t run_start = 0;
  utf8proc_ssize_t pos = 0;
  while (pos < size) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(data + pos, size - pos, &c);
    if (n > 0) {
      pos += n;
      continue;
    }
    canonicalize_run(path.substr(static_cast<std::size_t>(run_start), static_cast<std::size_t>(pos - run_start)), out);
    out.push_back(path[static_cast<std::size_t>(pos)]);
    ++pos;
    run_start = pos;
  }
  canonicalize_run(path.substr(static_cast<std::size_t>(run_start)), out);
  return out;
}

void silent_remove(const std::filesystem::path& path) noexcept {
  try {
    std::error_code ec;
    std::filesystem::file_status st = std::filesystem::symlink_status(path, ec);
    if (ec || st.type() == std::filesystem::file_type::directory) return;
    std::filesystem::remove(path, ec);
  } catch (...) {
    // Removal is best effort by contract.
  }
}

std::int64_t get_lastmtime(const std::filesystem::path& path) { return sanitized_stat(path).mtime; }

}  // namespace quildo
