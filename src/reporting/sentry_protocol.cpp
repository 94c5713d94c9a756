// SPDX-License-Identifier: Apache-2.0
#include "reporting/sentry_protocol.hpp"

#include <charconv>
#include <cmath>

#include "core/pattern.hpp"
#include "core/text.hpp"

namespace quildo::sentry {
namespace {

// A DSN is a build setting, never long; anything longer is refused before it is matched.
constexpr std::size_t MAX_DSN_BYTES = 512;
// The most limits read from one header value.
constexpr std::size_t MAX_RATE_LIMITS = 64;

// The pattern is built once, on first use. Its groups, in order, are the public key, the optional
// secret, the host (a name of up to 253 letters, digits, dots and dashes, or a bracketed address),
// a port of up to five digits, a path of up to eight segments and a project id of up to 20 digits.
// One final "/" may follow, and nothing else.
const Pattern& dsn_pattern() {
  static const Pattern pattern(
      R"(^https://([0-9A-Fa-f]{32})(?::([0-9A-Fa-f]{32}))?@([A-Za-z0-9.-]{1,253}|\[[0-9A-Fa-f:.]{2,45}\])(?::([0-9]{1,5}))?((?:/[A-Za-z0-9._~-]{1,64}){0,8})/([0-9]{1,20})/?$)",
      PatternOptions{.dollar_end_only = true, .unicode = false});
  return pattern;
}

// Every separator yields a piece, so "a,,b" gives "a", "" and "b", and empty text gives one empty
// piece; fields[0] in parse_rate_limits relies on there being at least one piece.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace

// Surrounding blanks and a final line feed are trimmed before the length check and the match. Keys
// and host are lower-cased, while port, path and project id keep their text.
Dsn Dsn::parse(std::string_view text) {
  text = trim(text);
  if (text.empty()) throw BadDsn("the DSN is empty");
  if (text.size() > MAX_DSN_BYTES) throw BadDsn("the DSN is longer than " + std::to_string(MAX_DSN_BYTES) + " bytes");
  const auto match = dsn_pattern().search(text);
  if (!match) {
    throw BadDsn(
        "the DSN is not https://<32 hex digits>[:<32 hex digits>]@<host>[:<port>]/[<path>/]<numeric project id>");
  }
  Dsn dsn;
  dsn.public_key = ascii_lower(match->group(text, 1));
  dsn.secret_key = ascii_lower(match->group(text, 2));
  dsn.host = ascii_lower(match->group(text, 3));
  dsn.port = match->group(text, 4);
  dsn.path = match->group(text, 5);
  dsn.project_id = match->group(text, 6);
  // The pattern lets through port 0 and ports from 65536 to 99999, so the range is checked here;
  // with five digits at most, std::stoi stays within int.
  if (!dsn.port.empty()) {
    const int port = std::stoi(dsn.port);
    if (port < 1 || port > 65535) throw BadDsn("the DSN's port is outside 1-65535");
  }
  return dsn;
}

std::string Dsn::api_url(std::string_view endpoint) const {
  std::string url = "https://" + host;
  if (!port.empty()) url += ":" + port;
  url += path;
  url += "/api/" + project_id + "/";
  url += endpoint;
  url += "/";
  return url;
}

std::string Dsn::public_dsn() const {
  std::string out = "https://" + public_key + "@" + host;
  if (!port.empty()) out += ":" + port;
  return out + path + "/" + project_id;
}

std::string auth_header(const Dsn& dsn, std::string_view client) {
  std::string out = "Sentry sentry_key=" + dsn.public_key + ", sentry_version=" + std::to_string(PROTOCOL_VERSION) +
                    ", sentry_client=" + std::string(client);
  if (!dsn.secret_key.empty()) out += ", sentry_secret=" + dsn.secret_key;
  return out;
}

std::string json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::ordered_json::error_handler_t::replace);
}

EnvelopeItem EnvelopeItem::json(std::string_view type, const nlohmann::ordered_json& payload) {
  EnvelopeItem item;
  item.headers["type"] = type;
  item.payload = json_text(payload);
  return item;
}

std::string EnvelopeItem::type() const {
  const auto it = headers.find("type");
  return it != headers.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string EnvelopeItem::data_category() const {
  const std::string t = type();
  if (t == "event") return "error";
  if (t == "session" || t == "sessions") return "session";
  if (t == "attachment" || t == "transaction" || t == "profile") return t;
  if (t == "client_report") return "internal";
  if (t == "profile_chunk") return "profile";
  if (t == "check_in") return "monitor";
  if (t == "statsd") return "metric_bucket";
  return "default";
}

std::string Envelope::serialize() const {
  std::string out = json_text(headers.is_object() ? headers : nlohmann::ordered_json::object());
  out += '\n';
  for (const EnvelopeItem& item : items) {
    nlohmann::ordered_json h = item.headers.is_object() ? item.headers : nlohmann::ordered_json::object();
    // "length" is set on a copy, so the items themselves stay unchanged, and it replaces any
    // "length" an item's headers already held; a header that is not an object is written as {}.
    h["length"] = item.payload.size();
    out += json_text(h);
    out += '\n';
    out += item.payload;
    out += '\n';
  }
  return out;
}

// The header is cut to MAX_RATE_LIMIT_HEADER_BYTES first, and at most MAX_RATE_LIMITS limits are
// kept. Only the second ":" field supplies categories, and any further fields are ignored; each
// category name is cut to 64 bytes.
std::vector<RateLimit> parse_rate_limits(std::string_view header) {
  header = utf8_prefix(header, MAX_RATE_LIMIT_HEADER_BYTES);
  std::vector<RateLimit> out;
  for (std::string_view limit : split(header, ',')) {
    if (out.size() == MAX_RATE_LIMITS) break;
    limit = trim(limit);
    if (limit.empty()) continue;
    const std::vector<std::string_view> fields = split(limit, ':');
    const std::string_view seconds_text = trim(fields[0]);
    double seconds = 0;
    // std::from_chars must consume the whole field: "1x" fails the end test and "-5" fails the
    // sign test. On result_out_of_range, seconds stays at 0, so the clamp below goes by the error
    // code rather than by the value.
    const auto [end, ec] = std::from_chars(seconds_text.data(), seconds_text.data() + seconds_text.size(), seconds);
    if (seconds_text.empty() || end != seconds_text.data() + seconds_text.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range) || std::isnan(seconds) || seconds < 0) {
      continue;
    }
    if (ec == std::errc::result_out_of_range || seconds > MAX_RATE_LIMIT_SECONDS) seconds = MAX_RATE_LIMIT_SECONDS;
    RateLimit rl;
    rl.seconds = seconds;
    if (fields.size() > 1) {
      for (std::string_view category : split(fields[1], ';')) {
        category = trim(category);
        if (!category.empty()) rl.categories.emplace_back(utf8_prefix(category, 64));
      }
    }
    out.push_back(std::move(rl));
  }
  return out;
}

}  // namespace quildo::sentry
