// SPDX-License-Identifier: Apache-2.0
#include "web/http_text.hpp"

#include <boost/beast/http/status.hpp>
#include <cctype>
#include <iterator>
#include <ostream>  // before Beast, whose string view prints to streams

#include "core/text.hpp"

namespace quildo {

namespace {

// True only for a non-empty run of '0' to '9'; signs and blanks fail, so host_allowed refuses
// "localhost:" and "localhost:+9404".
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// equal_range goes through HeaderNameLess, so "Host" and "host" are counted together: two such
// fields give 2.
std::size_t count_of(const HeaderFields& headers, std::string_view name) {
  auto [from, to] = headers.equal_range(name);
  return static_cast<std::size_t>(std::distance(from, to));
}

// The transfer coding is exactly "chunked", or refused: any other coding would hand the handler a
// body it cannot read, and a list ("gzip, chunked") or parameters ("chunked;q=1") are what
// smuggling through a second parser is made of.
Refusal check_transfer_coding(const WebRequest& req, const HeadFacts& facts) {
  if (facts.transfer_encodings == 0) return {};
  if (facts.content_lengths > 0) return {400, "Transfer-Encoding with Content-Length"};
  if (req.version == "HTTP/1.0") return {400, "Transfer-Encoding on HTTP/1.0"};
  // Several fields are refused before any value is read, because get_header_value below sees only
  // the first of them.
  if (facts.transfer_encodings > 1) return {501, "more than one Transfer-Encoding"};
  const std::string coding = ascii_lower(trim(req.get_header_value("Transfer-Encoding"), HTTP_WHITESPACE));
  if (coding == "chunked") return {};
  // "chunked;q=1" holds ';' and gets 400; "gzip, chunked" holds none of these characters and falls
  // through to 501.
  if (coding.find_first_of(";=\"") != std::string::npos) return {400, "Transfer-Encoding with parameters"};
  return {501, "transfer coding other than chunked"};
}

Refusal check_host(const WebRequest& req, const HostRule& hosts) {
  const std::size_t host_fields = count_of(req.headers, "Host");
  if (host_fields > 1) return {400, "more than one Host"};
  // Only HTTP/1.0 may leave Host out; every other version string needs exactly one.
  if (host_fields == 0 && req.version != "HTTP/1.0") return {400, "no Host"};
  const std::optional<RequestTarget> target = split_target(req.target);
  if (target && target->authority && !host_allowed(*target->authority, hosts)) {
    return {421, "request target names another host"};
  }
  // On HTTP/1.0 without a Host field, only a target's authority, if there is one, is checked.
  if (host_fields == 1 && !host_allowed(trim(req.get_header_value("Host"), HTTP_WHITESPACE), hosts)) {
    return {421, "Host names another host"};
  }
  return {};
}

}  // namespace

std::string media_type(std::string_view content_type) {
  // Without ';', find gives npos and substr keeps the whole value; " Text/HTML ; q=1" becomes
  // "text/html".
  return ascii_lower(trim(content_type.substr(0, content_type.find(';')), HTTP_WHITESPACE));
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound i + 2 < size keeps both hex digits inside the input, so a trailing "%4" is copied
    // as is. A decoded escape skips its two digits: in "%%41" the first '%' is followed by '%' and
    // is copied, then "%41" decodes, giving "%A".
    if (s[i] == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 && hex_digit_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2])));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void parse_form(std::string_view text, std::multimap<std::string, std::string>& params) {
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    // The text advances past the '&' before an empty pair is skipped, so "a=1&&b=2" still yields
    // two parameters.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    // A pair without '=' gets an empty value ("flag" -> "flag", ""), and only the first '='
    // splits. Key and value are decoded after the split, so "%3D=%26" gives the key "=" and the
    // value "&".
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    params.emplace(percent_decode(key, true), percent_decode(value, true));
  }
}

std::string loggable(std::string_view value) {
  if (value.size() <= MAX_LOGGED_VALUE_BYTES) return escape_bytes(value);
  // A 15360-byte value keeps its first 1024 bytes, escaped, followed by "...(15360 bytes)".
  return escape_bytes(value.substr(0, MAX_LOGGED_VALUE_BYTES)) + "...(" + std::to_string(value.size()) + " bytes)";
}

std::optional<RequestTarget> split_target(std::string_view target) {
  RequestTarget out;
  if (target.empty()) return std::nullopt;
  if (target.front() != '/') {
    const std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const std::string scheme = ascii_lower(target.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    target.remove_prefix(scheme_end + 3);
    const std::size_t rest = target.find_first_of("/?#");
    const std::string_view authority = target.substr(0, rest);
    // A user part ("a@host") or an empty host is no address of this service.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    out.authority = std::string(authority);
    target = rest == std::string_view::npos ? std::string_view() : target.substr(rest);
  }
  const std::size_t query = target.find('?');
  const std::string_view path = target.substr(0, query);
  // '+' stays as it is in a path, and the query is kept raw for the form parser.
  out.path = path.empty() ? std::string("/") : percent_decode(path, false);
  if (query != std::string_view::npos) out.query = std::string(target.substr(query + 1));
  return out;
}

bool host_allowed(std::string_view host, const HostRule& rule) {
  // With no names every host passes, whatever its port.
  if (rule.names.empty()) return true;
  std::string_view name = host;
  // The last ':' splits off the port.
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    // The size check runs before stoi, so stoi never sees more than five digits and "99999999" is
    // refused. A port must equal rule.port; a host with no port is judged by its name alone.
    if (!all_digits(port) || port.size() > 5 || std::stoi(std::string(port)) != rule.port) return false;
    name = host.substr(0, colon);
  }
  const std::string lower = ascii_lower(name);
  for (const std::string& allowed : rule.names) {
    if (lower == allowed) return true;
  }
  return false;
}

Refusal check_head(const WebRequest& req, const HeadFacts& facts, const HostRule& hosts) {
  // Each check returns on the first refusal, so a request with too many lines gets 431 even if its
  // Host is foreign.
  if (facts.field_lines > facts.max_field_lines) return {431, "too many header lines"};
  if (Refusal r = check_host(req, hosts)) return r;
  // "3, 3" in one field counts as two lengths, like two separate fields.
  if (facts.content_lengths > 1 || req.get_header_value("Content-Length").find(',') != std::string::npos) {
    return {400, "more than one Content-Length"};
  }
  if (Refusal r = check_transfer_coding(req, facts)) return r;
  const std::string encoding = ascii_lower(trim(req.get_header_value("Content-Encoding"), HTTP_WHITESPACE));
  // A compressed body would be inflated to many times its size; nothing here sends one.
  if (!encoding.empty() && encoding != "identity") return {415, "Content-Encoding on a request body"};
  // Only an announced length is compared here; a chunked body has none, so this check does not
  // apply to it.
  if (facts.content_length && *facts.content_length > facts.max_body_bytes) return {413, "request body too large"};
  return {};
}

bool bodyless_status(int status) { return status < 200 || status == 204 || status == 304; }

std::string serialize(const WebRequest& req, const WebResponse& res, bool keep_alive, bool announce_keep_alive,
                      std::vector<std::string>* dropped) {
  namespace http = boost::beast::http;
  std::string out;
  out.reserve(256 + res.body.size());
  out += "HTTP/1.1 " + std::to_string(res.status) + " ";
  const boost::beast::string_view reason = http::obsolete_reason(static_cast<http::status>(res.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [name, value] : res.headers) {
    // A name holding ':' or a line break, or a value holding a line break, is left out, so
    // "a\r\nSet-Cookie: x" cannot add a header line of its own.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      if (dropped != nullptr) dropped->push_back(name);
      continue;
    }
    out += name + ": " + value + "\r\n";
  }
  const bool bodyless = bodyless_status(res.status);
  // The length is the body's byte count even for HEAD, whose body is then not sent; 1xx, 204 and
  // 304 get no length.
  if (!bodyless) out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (req.version == "HTTP/1.0" || announce_keep_alive) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!bodyless && req.method != "HEAD") out += res.body;
  return out;
}

std::string access_line(const WebRequest& req, const WebResponse& res, std::string_view timestamp) {
  auto header_or_dash = [&](std::string_view name) {
    return req.has_header(name) ? loggable(req.get_header_value(name)) : std::string("-");
  };
  std::string line = req.remote_addr.empty() ? "-" : req.remote_addr;
  line += " - - [" + std::string(timestamp) + "] \"";
  if (req.method.empty()) {
    line += "-";
  } else {
    line += loggable(req.method) + " " + loggable(req.target) + " " + loggable(req.version);
  }
  line += "\" " + std::to_string(res.status) + " ";
  // Both a HEAD request and an empty body log "-" as the size, otherwise the byte count of the
  // body.
  line += (req.method == "HEAD" || res.body.empty()) ? std::string("-") : std::to_string(res.body.size());
  line += " \"" + header_or_dash("Referer") + "\" \"" + header_or_dash("User-Agent") + "\"";
  return line;
}

}  // namespace quildo
