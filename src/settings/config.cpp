// SPDX-License-Identifier: Apache-2.0
#include "settings/config.hpp"

#include <utf8proc.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>

#include "build_config.hpp"
#include "const/client_const.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "settings/ini.hpp"

namespace quildo {

namespace {

constexpr std::string_view CONFIG_FILE_NAME = "config.txt";
constexpr std::string_view GLOBAL_SECTION = "global";
constexpr std::string_view PARSE_FAILURE = "Cannot parse config file {!r}: {}";
// A hand-written config.txt is a few hundred bytes; anything near this is not one, and reading
// it whole would only cost memory.
constexpr std::uintmax_t MAX_CONFIG_FILE_SIZE = 16 * 1024 * 1024;

// A value that breaks its key's rule; what() is the rule's message.
class ConfigValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A non-empty run of decimal digits, no sign. Any such run is a number: one too large for the
// setting's type gives the largest value it holds, which every consumer bounds further.
long long to_integer(const std::string& value) {
  const bool digits_only = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
  if (!digits_only) throw ConfigValueError(log::quote(value) + " should be a number");
  long long result = 0;
  const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), result);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<long long>::max();
  if (ec != std::errc() || ptr != value.data() + value.size()) {
    throw ConfigValueError(log::quote(value) + " should be a number");
  }
  return result;
}

bool to_boolean(const std::string& value) {
  if (value.empty()) throw ConfigValueError(log::quote(value) + " should be bool");
  const std::string v = ascii_lower(value);
  return v == "1" || v == "true" || v == "yes";
}

// Split at every comma; blanks stripped from each piece, empty pieces kept.
std::vector<std::string> to_list(const std::string& value) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = value.find(',', start);
    pieces.emplace_back(
        trim(std::string_view(value).substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return pieces;
}

using Setter = std::function<void(LocalConfig&, const std::string&)>;

const std::vector<std::pair<std::string_view, Setter>>& rules() {
  static const std::vector<std::pair<std::string_view, Setter>> table = {
      {"server", [](LocalConfig& c, const std::string& v) { c.server = v; }},
      {"development", [](LocalConfig& c, const std::string& v) { c.development = to_boolean(v); }},
      {"ssl", [](LocalConfig& c, const std::string& v) { c.ssl = to_boolean(v); }},
      {"proxy_host", [](LocalConfig& c, const std::string& v) { c.proxy_host = v; }},
      {"proxy_port", [](LocalConfig& c, const std::string& v) { c.proxy_port = to_integer(v); }},
      {"file_delete_max_timeout",
       [](LocalConfig& c, const std::string& v) { c.file_delete_max_timeout = to_integer(v); }},
      {"retry_connection_interval",
       [](LocalConfig& c, const std::string& v) { c.retry_connection_interval = to_integer(v); }},
      {"cert_update_interval", [](LocalConfig& c, const std::string& v) { c.cert_update_interval = to_integer(v); }},
      {"cert_update_jitter", [](LocalConfig& c, const std::string& v) { c.cert_update_jitter = to_integer(v); }},
      {"domain_cau_check", [](LocalConfig& c, const std::string& v) { c.domain_cau_check = to_boolean(v); }},
      {"domains", [](LocalConfig& c, const std::string& v) { c.domains = to_list(v); }},
  };
  return table;
}

// Offset of the first byte that is not part of valid UTF-8, or npos.
std::size_t invalid_utf8_offset(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t codepoint = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                                static_cast<utf8proc_ssize_t>(s.size() - i), &codepoint);
    if (n <= 0) return i;
    i += static_cast<std::size_t>(n);
  }
  return std::string_view::npos;
}

// The outcome of reading config.txt: the values to use and the error lines to log.
struct Loaded {
  LocalConfig config;
  std::vector<std::string> errors;
};

Loaded load(const std::filesystem::path& file) {
  Loaded result{default_local_config(), {}};
  const std::string path = file.string();
  auto fail = [&](const std::string& message) {
    result.config = default_local_config();
    result.errors.push_back(message);
    return result;
  };
  auto fail_with_reason = [&](const std::string& reason) {
    return fail(log::safe_format(PARSE_FAILURE, {path, reason}));
  };

  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(file, ec);
  if (status.type() == std::filesystem::file_type::not_found) return result;
  if (ec) return fail_with_reason(ec.message());
  if (std::filesystem::is_directory(status)) return fail_with_reason("it is a folder, not a file");
  if (const std::uintmax_t size = std::filesystem::file_size(file, ec); !ec && size > MAX_CONFIG_FILE_SIZE) {
    return fail_with_reason("the file is larger than " + std::to_string(MAX_CONFIG_FILE_SIZE) + " bytes");
  }

  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in.is_open()) {
    const int err = errno;
    return fail_with_reason(
        "cannot open the file" +
        (err != 0 ? ": " + std::error_code(err, std::generic_category()).message() : std::string()));
  }
  // The bound holds again while reading: the file may have grown since it was measured.
  std::string text;
  std::array<char, 64 * 1024> chunk{};
  while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
    text.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
    if (text.size() > MAX_CONFIG_FILE_SIZE) {
      return fail_with_reason("the file is larger than " + std::to_string(MAX_CONFIG_FILE_SIZE) + " bytes");
    }
  }
  if (in.bad()) return fail_with_reason("cannot read the file");
  // Editors on Windows like to start UTF-8 files with a byte-order mark; it is not part of a key.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  if (const std::size_t bad = invalid_utf8_offset(text); bad != std::string::npos) {
    return fail_with_reason("the file is not UTF-8 text (invalid byte at offset " + std::to_string(bad) + ")");
  }

  IniDocument::Items items;
  try {
    items = IniDocument::parse(text, path, GLOBAL_SECTION).items(GLOBAL_SECTION);
  } catch (const IniParsingError& e) {
    return fail(e.what());
  } catch (const IniError& e) {
    return fail_with_reason(e.what());
  }

  for (const auto& [key, value] : items) {
    for (const auto& [name, set] : rules()) {
      if (key != name) continue;
      try {
        set(result.config, value);
      } catch (const ConfigValueError& e) {
        return fail_with_reason(e.what());
      }
    }
  }
  return result;
}

// The messages are written as they are: every piece of the file in them is quoted (escaped), and
// the reader's list of bad lines keeps one indented line per entry.
void log_errors(const std::vector<std::string>& errors) {
  for (const std::string& message : errors) log::write(log::LEVEL_ERROR, CTX_UTIL, message);
}

}  // namespace

LocalConfig default_local_config() {
  LocalConfig c;
  c.server = build::DEFAULT_SERVER;
  c.development = false;
  c.ssl = true;
  c.file_delete_max_timeout = FILE_DELETE_MAX_TIMEOUT;
  c.retry_connection_interval = RETRY_CONNECTION_INTERVAL;
  c.cert_update_interval = CERT_UPDATE_FREQUENCY;
  c.cert_update_jitter = CERT_UPDATE_JITTER;
  c.domain_cau_check = false;
  return c;
}

LocalConfig read_local_config(const std::filesystem::path& file) {
  Loaded loaded = load(file);
  log_errors(loaded.errors);
  return std::move(loaded.config);
}

LocalConfig load_local_config() { return read_local_config(get_config_dir(false) / CONFIG_FILE_NAME); }

}  // namespace quildo
