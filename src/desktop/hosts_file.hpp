// SPDX-License-Identifier: Apache-2.0
// The operating system's hosts file, and the one-shot commands that add and remove the line that
// maps the local host name to 127.0.0.1 (`--add_quildo_hosts`, `--rm_quildo_hosts`).
//
// HostsFile reads a file's lines into entries: blank lines, comments, IPv4 and IPv6 address lines
// (address, names, inline comment) and, for any other line (a first word that is no address, an
// address without names), the line as it stands, which is written back unchanged. Address lines
// come back in one layout: the address, a tab, the names separated by blanks, " # " and the
// comment when there is one.
//
// The commands never run in the service process. They write warnings and errors to the stream they
// are given, one line each, "WARNING:root:" or "ERROR:root:" followed by the message, and answer
// the process's exit code. The file is written in place (it may be a mount point that cannot be
// renamed over): the new content is complete in memory before the file is opened for writing, a
// file that cannot be read is never written, and a write that fails puts the old content back.
//
// Stateless functions and a value type; safe from any thread on distinct files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quildo {

class HostsFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The largest hosts file the commands read; a larger one is refused and left alone.
inline constexpr std::size_t MAX_HOSTS_FILE_BYTES = 16 * 1024 * 1024;
inline constexpr std::string_view QD_HOSTS_ADDRESS = "127.0.0.1";
inline constexpr std::string_view QD_HOSTS_COMMENT = "Vantrel Quildo automated entry";

struct HostsEntry {
  enum class Type { BLANK, COMMENT, IPV4, IPV6, UNPARSED };
  Type type = Type::BLANK;
  std::string address;
  std::vector<std::string> names;
  std::optional<std::string> comment;  // the inline comment of an address line
  std::string text;                    // a comment line, or a line kept as it stands

  bool is_address() const { return type == Type::IPV4 || type == Type::IPV6; }
};

// The entry the program owns: 127.0.0.1, the local host name, "Vantrel Quildo automated entry".
HostsEntry qd_hosts_entry(std::string_view hostname);

class HostsFile {
 public:
  // Reads every line of `content` (ended by LF, CR LF or CR; a last line without an ending counts).
  static HostsFile parse(std::string_view content);

  // Appends `entry` unless one of its names is already a name of an address entry, whatever that
  // entry's address; answers whether it was appended.
  bool add(const HostsEntry& entry);
  // Drops every address entry that has `name` among its names (exact, case-sensitive), other names
  // and comment included; answers how many went.
  std::size_t remove(std::string_view name);

  // Every entry as one line, each followed by `line_end`.
  std::string render(std::string_view line_end) const;
  const std::vector<HostsEntry>& entries() const { return entries_; }

 private:
  std::vector<HostsEntry> entries_;
};

// Whether `word` is an IPv4 address in any form that inet_aton accepts ("127.1", "0x7f.1",
// "017700000001"), or an IPv6 address as inet_pton accepts it (no zone, dotted quad at the end).
bool is_ipv4_address(std::string_view word);
bool is_ipv6_address(std::string_view word);

// The line ending of a written hosts file: CR LF on Windows, LF elsewhere.
std::string_view hosts_line_end();

// The hosts file of this system: /etc/hosts, or on Windows %SystemRoot%\System32\drivers\etc\hosts
// ("C:\Windows" when SystemRoot is unset); passed through existing_hosts_file().
std::optional<std::filesystem::path> etc_hosts_path(std::ostream& err);
// `candidate` when it names an existing regular file; otherwise nullopt and the warning
// "Hosts file does not exist: <path>" on `err`.
std::optional<std::filesystem::path> existing_hosts_file(const std::filesystem::path& candidate, std::ostream& err);

// The commands: with no path, exit code 1 and the file untouched. Otherwise the file is read
// (refused with exit code 1 and an error line when it cannot be read or is larger than
// MAX_HOSTS_FILE_BYTES), changed in memory and written back in the normalised layout with
// `line_end`; 0 when written, also when nothing needed adding or removing; 1 with an error line
// when the write failed (the old content is put back).
int add_qd_hosts_entry(const std::optional<std::filesystem::path>& hosts_path, std::string_view hostname,
                       std::ostream& err, std::string_view line_end = hosts_line_end());
int remove_qd_hosts_entry(const std::optional<std::filesystem::path>& hosts_path, std::string_view hostname,
                          std::ostream& err, std::string_view line_end = hosts_line_end());

// Replaces the content of the file at `path` with `content` without replacing the file: the
// file is opened without truncation, written from its start, then cut to the new length. When the
// write fails, `previous` is written back the same way. Throws HostsFileError naming the failure
// (and whether the old content could be put back).
void overwrite_in_place(const std::filesystem::path& path, std::string_view content, std::string_view previous);

}  // namespace quildo
