// SPDX-License-Identifier: Apache-2.0
// The hosts-file model on any file: what it writes back reads back the same, adding and removing
// the program's own line does what it says, and its address test agrees with the C library's.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/hosts_file.hpp"

namespace {

constexpr std::string_view HOST = "quildo.localhost";

bool has_name(const quildo::HostsFile& file, std::string_view name) {
  for (const quildo::HostsEntry& e : file.entries()) {
    if (!e.is_address()) continue;
    for (const std::string& n : e.names) {
      if (n == name) return true;
    }
  }
  return false;
}

// Every blank-separated word of `text` (without NUL bytes, which the C library's text ends at).
void check_words(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    std::size_t end = i;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' && text[end] != '\r') {
      ++end;
    }
    const std::string word(text.substr(i, end - i));
    i = end;
    if (word.empty() || word.find('\0') != std::string::npos) continue;
    // inet_aton takes any white space after an address, which no word here holds.
    if (word.find_first_of("\v\f") != std::string::npos) continue;
    in_addr a4{};
    in6_addr a6{};
    if (quildo::is_ipv4_address(word) != (inet_aton(word.c_str(), &a4) != 0)) std::abort();
    if (quildo::is_ipv6_address(word) != (inet_pton(AF_INET6, word.c_str(), &a6) == 1)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_words(text);

  quildo::HostsFile file = quildo::HostsFile::parse(text);
  const std::string written = file.render("\n");
  // The layout is normal after one writing: a second reading changes nothing.
  if (quildo::HostsFile::parse(written).render("\n") != written) std::abort();

  const bool had = has_name(file, HOST);
  const bool added = file.add(quildo::qd_hosts_entry(HOST));
  if (added == had) std::abort();
  const quildo::HostsFile reread = quildo::HostsFile::parse(file.render("\r\n"));
  if (!has_name(reread, HOST)) std::abort();

  quildo::HostsFile removed = reread;
  if (removed.remove(HOST) == 0) std::abort();
  if (has_name(quildo::HostsFile::parse(removed.render("\n")), HOST)) std::abort();
  return 0;
}
