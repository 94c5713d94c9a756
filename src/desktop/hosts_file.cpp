// SPDX-License-Identifier: Apache-2.0
#include "desktop/hosts_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <ostream>
#include <system_error>
#include <utility>

namespace quildo {
namespace {

// There are no line breaks here because parse splits on '\r' and '\n' before any line reaches
// these helpers.
constexpr std::string_view BLANKS = " \t\v\f";

bool is_blank(char c) { return BLANKS.find(c) != std::string_view::npos; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns 0..15, or -1 for a non-hex character. aton_number also uses it for octal and decimal
// digits by comparing the result with the base.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An all-blank input gives an empty view; otherwise the view runs from the first to the last
// non-blank character.
std::string_view strip(std::string_view s) {
  const std::size_t first = s.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(BLANKS) - first + 1);
}

// Leading, trailing or repeated blanks never produce empty words.
std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_blank(s[j])) ++j;
    if (j > i) words.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return words;
}

// One number of an inet_aton address: "0x" and hex digits, "0" and octal digits, or decimal
// digits; at least one digit. Advances `pos` past it; nullopt when it does not start with a digit
// or exceeds 32 bits.
std::optional<std::uint64_t> aton_number(std::string_view s, std::size_t& pos) {
  if (pos >= s.size() || !is_digit(s[pos])) return std::nullopt;
  unsigned base = 10;
  // A leading '0' means octal. "0x" switches to hex only when a hex digit follows, so "0x" alone
  // reads as octal zero and leaves pos on 'x', which the caller then rejects.
  if (s[pos] == '0') {
    base = 8;
    if (pos + 2 < s.size() && (s[pos + 1] == 'x' || s[pos + 1] == 'X') && hex_value(s[pos + 2]) >= 0) {
      base = 16;
      pos += 2;
    }
  }
  std::uint64_t value = 0;
  while (pos < s.size()) {
    const int d = hex_value(s[pos]);
    if (d < 0 || static_cast<unsigned>(d) >= base) break;
    value = value * base + static_cast<unsigned>(d);
    // The check runs after every digit, so value stays at most 0xffffffff and value * 16 + 15
    // cannot overflow 64 bits.
    if (value > 0xffffffffULL) return std::nullopt;
    ++pos;
  }
  return value;
}

// A dotted quad as inet_pton reads one: four decimal numbers up to 255 without leading zeros.
bool is_dotted_quad(std::string_view s) {
  int octets = 0;
  bool saw_digit = false;
  unsigned value = 0;
  for (char c : s) {
    if (is_digit(c)) {
      if (saw_digit && value == 0) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return false;
      if (!saw_digit) {
        if (++octets > 4) return false;
        saw_digit = true;
      }
    } else if (c == '.' && saw_digit) {
      // A fifth number is refused here. A trailing dot leaves saw_digit false, so the final test
      // fails.
      if (octets == 4) return false;
      value = 0;
      saw_digit = false;
    } else {
      return false;
    }
  }
  return octets == 4 && saw_digit;
}

// An all-blank line returns the entry as default-constructed, with no text kept.
HostsEntry read_line(std::string_view line) {
  HostsEntry entry;
  const std::string_view stripped = strip(line);
  if (stripped.empty()) return entry;
  if (stripped.front() == '#') {
    entry.type = HostsEntry::Type::COMMENT;
    entry.text = std::string(line);
    return entry;
  }
  // The first '#' ends the address part, so a name can never contain '#'. Everything after it
  // becomes the comment.
  const std::size_t hash = line.find('#');
  std::vector<std::string> words = split_words(line.substr(0, hash));
  // The full original line is kept so an unparsed line, such as a lone "localhost" or one whose
  // first word is not an address, renders verbatim.
  entry.text = std::string(line);
  entry.type = HostsEntry::Type::UNPARSED;
  if (words.size() < 2) return entry;
  if (is_ipv4_address(words.front())) {
    entry.type = HostsEntry::Type::IPV4;
  } else if (is_ipv6_address(words.front())) {
    entry.type = HostsEntry::Type::IPV6;
  } else {
    return entry;
  }
  entry.text.clear();
  entry.address = std::move(words.front());
  entry.names.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  if (hash != std::string_view::npos) entry.comment = std::string(strip(line.substr(hash + 1)));
  return entry;
}

std::string render_entry(const HostsEntry& e) {
  switch (e.type) {
    case HostsEntry::Type::BLANK:
      return {};
    case HostsEntry::Type::COMMENT:
    case HostsEntry::Type::UNPARSED:
      return e.text;
    case HostsEntry::Type::IPV4:
    case HostsEntry::Type::IPV6:
      break;
  }
  std::string out = e.address + "\t";
  for (std::size_t i = 0; i < e.names.size(); ++i) {
    if (i > 0) out += ' ';
    out += e.names[i];
  }
  if (e.comment && !e.comment->empty()) out += " # " + *e.comment;
  return out;
}

// Writes messages as "LEVEL:root:message" and flushes at once.
void say(std::ostream& err, std::string_view level, std::string_view message) {
  err << level << ":root:" << message << '\n' << std::flush;
}

std::string errno_text(int e) { return std::system_category().message(e); }

// The whole file, or HostsFileError when it cannot be read or is too large.
std::string read_hosts(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw HostsFileError("cannot open it for reading: " + errno_text(errno));
  std::string content;
  char buffer[65536];
  // The file is read in 64 KiB chunks, and reading stops as soon as the total passes
  // MAX_HOSTS_FILE_BYTES. An oversized file is therefore held at most one chunk beyond the limit.
  while (in) {
    in.read(buffer, sizeof buffer);
    content.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (content.size() > MAX_HOSTS_FILE_BYTES) {
      throw HostsFileError("it is larger than " + std::to_string(MAX_HOSTS_FILE_BYTES) + " bytes");
    }
  }
  if (in.bad()) throw HostsFileError("cannot read it: " + errno_text(errno));
  return content;
}

// Writes `content` over the file from its start and cuts the file to its length.
void write_over(const std::filesystem::path& path, std::string_view content) {
  // errno is cleared so a value left over from earlier calls is not reported for this open.
  errno = 0;
  // Opening with in|out does not truncate the file and requires it to exist. Bytes past the new
  // content stay until resize_file cuts them.
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  if (!out) throw HostsFileError("cannot open it for writing: " + errno_text(errno));
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.flush();
  if (!out) throw HostsFileError("cannot write it: " + errno_text(errno));
  out.close();
  if (out.fail()) throw HostsFileError("cannot write it: " + errno_text(errno));
  std::error_code ec;
  // This shortens the file when the new content is shorter: an old 120-byte file with 90 new bytes
  // loses its last 30.
  std::filesystem::resize_file(path, content.size(), ec);
  if (ec) throw HostsFileError("cannot set its length: " + ec.message());
}

// Returns 1 when there is no path, the read fails or the write fails, and 0 otherwise. The file is
// rewritten even when the change did nothing. A read failure leaves the file untouched.
template <class Change>
int run_command(const std::optional<std::filesystem::path>& hosts_path, std::ostream& err, std::string_view line_end,
                Change change) {
  if (!hosts_path) return 1;
  std::string old_content;
  try {
    old_content = read_hosts(*hosts_path);
  } catch (const HostsFileError& e) {
    say(err, "ERROR", "Hosts file " + hosts_path->string() + " left unchanged: " + e.what());
    return 1;
  }
  HostsFile file = HostsFile::parse(old_content);
  change(file);
  // Every line end becomes line_end, with one after each entry, including the last.
  const std::string new_content = file.render(line_end);
  try {
    overwrite_in_place(*hosts_path, new_content, old_content);
  } catch (const HostsFileError& e) {
    say(err, "ERROR", "Cannot write hosts file " + hosts_path->string() + ": " + e.what());
    return 1;
  }
  return 0;
}

}  // namespace

// Accepts inet_aton forms a, a.b, a.b.c and a.b.c.d. Leading parts must be at most 255, and the
// last part may fill the remaining bytes. For example, "127.1" has parts 1 and a last value of 1,
// which is at most 0xffffff.
bool is_ipv4_address(std::string_view word) {
  static constexpr std::uint64_t MAX_LAST[4] = {0xffffffffULL, 0xffffffULL, 0xffffULL, 0xffULL};
  std::size_t pos = 0;
  int parts = 0;
  while (true) {
    const std::optional<std::uint64_t> value = aton_number(word, pos);
    if (!value) return false;
    if (pos < word.size() && word[pos] == '.') {
      // parts > 2 means this would be a fourth dot.
      if (parts > 2 || *value > 0xff) return false;
      ++parts;
      ++pos;
      continue;
    }
    return pos == word.size() && *value <= MAX_LAST[parts];
  }
}

// Counts the 16 bytes of the address: each hex group fills 2 and an embedded dotted quad fills 4.
// "::" may appear once. For "::1" the double colon is seen first, then 1 adds 2 bytes, and 2 < 16
// accepts it.
bool is_ipv6_address(std::string_view s) {
  if (s.empty()) return false;
  std::size_t pos = 0;
  if (s[0] == ':') {
    if (s.size() < 2 || s[1] != ':') return false;
    // Starting at 1 makes the second colon read as an empty group, which forms "::". A single
    // leading colon is rejected above.
    pos = 1;
  }
  int bytes = 0;  // bytes of the address filled so far
  bool double_colon = false;
  std::size_t token = pos;
  int digits = 0;
  while (pos < s.size()) {
    const char c = s[pos++];
    if (hex_value(c) >= 0) {
      if (digits == 4) return false;
      ++digits;
      continue;
    }
    if (c == ':') {
      token = pos;
      if (digits == 0) {
        if (double_colon) return false;
        double_colon = true;
        continue;
      }
      // A single trailing colon after a group is rejected, for example "1::2:".
      if (pos == s.size()) return false;
      if (bytes + 2 > 16) return false;
      bytes += 2;
      digits = 0;
      continue;
    }
    if (c == '.' && bytes + 4 <= 16 && is_dotted_quad(s.substr(token))) {
      bytes += 4;
      digits = 0;
      pos = s.size();
      break;
    }
    return false;
  }
  if (digits > 0) {
    if (bytes + 2 > 16) return false;
    bytes += 2;
  }
  // With "::" at least one group must be elided, so a full 16 bytes plus "::" is rejected.
  if (double_colon) return bytes < 16;
  return bytes == 16;
}

HostsEntry qd_hosts_entry(std::string_view hostname) {
  HostsEntry entry;
  entry.type = HostsEntry::Type::IPV4;
  entry.address = std::string(QD_HOSTS_ADDRESS);
  entry.names = {std::string(hostname)};
  entry.comment = std::string(QD_HOSTS_COMMENT);
  return entry;
}

// Splits on "\r\n", '\r' or '\n'. A final line break adds no empty entry: "a\r\nb\n" gives two
// entries, while "a\n\nb" keeps the empty middle line.
HostsFile HostsFile::parse(std::string_view content) {
  HostsFile file;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t end = content.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      file.entries_.push_back(read_line(content.substr(start)));
      break;
    }
    file.entries_.push_back(read_line(content.substr(start, end - start)));
    start = end + 1;
    if (content[end] == '\r' && start < content.size() && content[start] == '\n') ++start;
  }
  return file;
}

// Refuses, returning false and leaving the entries unchanged, when any new name already appears on
// any address entry. Comments and unparsed lines are ignored, so adding the same name twice is a
// no-op.
bool HostsFile::add(const HostsEntry& entry) {
  for (const HostsEntry& e : entries_) {
    if (!e.is_address()) continue;
    for (const std::string& name : entry.names) {
      if (std::find(e.names.begin(), e.names.end(), name) != e.names.end()) return false;
    }
  }
  entries_.push_back(entry);
  return true;
}

// Removes the whole entry that lists the name, together with any other names on that line, and
// returns how many entries went.
std::size_t HostsFile::remove(std::string_view name) {
  return std::erase_if(entries_, [name](const HostsEntry& e) {
    return e.is_address() && std::find(e.names.begin(), e.names.end(), name) != e.names.end();
  });
}

std::string HostsFile::render(std::string_view line_end) const {
  std::string out;
  for (const HostsEntry& e : entries_) {
    out += render_entry(e);
    out += line_end;
  }
  return out;
}

// The error_code overload makes a missing or inaccessible path give a warning and nullopt instead
// of an exception.
std::optional<std::filesystem::path> existing_hosts_file(const std::filesystem::path& candidate, std::ostream& err) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  say(err, "WARNING", "Hosts file does not exist: " + candidate.string());
  return std::nullopt;
}

// When the first write fails, the previous content is written back. HostsFileError is always
// thrown, and its message says whether the restore succeeded.
void overwrite_in_place(const std::filesystem::path& path, std::string_view content, std::string_view previous) {
  try {
    write_over(path, content);
  } catch (const HostsFileError& e) {
    try {
      write_over(path, previous);
    } catch (const HostsFileError& again) {
      throw HostsFileError(std::string(e.what()) + "; putting the old content back failed too: " + again.what());
    }
    throw HostsFileError(std::string(e.what()) + "; the old content is back");
  }
}

int add_qd_hosts_entry(const std::optional<std::filesystem::path>& hosts_path, std::string_view hostname,
                       std::ostream& err, std::string_view line_end) {
  // The result of add is ignored, so a name that is already present still returns 0 after
  // rewriting the file.
  return run_command(hosts_path, err, line_end, [hostname](HostsFile& file) { file.add(qd_hosts_entry(hostname)); });
}

int remove_qd_hosts_entry(const std::optional<std::filesystem::path>& hosts_path, std::string_view hostname,
                          std::ostream& err, std::string_view line_end) {
  // A name with no matching entry still rewrites the file and returns 0.
  return run_command(hosts_path, err, line_end, [hostname](HostsFile& file) { file.remove(hostname); });
}

}  // namespace quildo
