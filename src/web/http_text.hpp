// SPDX-License-Identifier: Apache-2.0
// The text of HTTP as the local web service reads and writes it: blanks around field values, media
// types, percent-decoding, form parameters, request targets, the framing check of a request head,
// the serialised answer and the access-log line. Pure functions over values; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http_message.hpp"

namespace quildo {

// A request value in a log line is cut to this many bytes, its full length noted after it, so that
// one request can never write a line of more than a few KiB.
inline constexpr std::size_t MAX_LOGGED_VALUE_BYTES = 1024;

// "application/json; charset=utf-8" -> "application/json" (lower case, parameters dropped).
std::string media_type(std::string_view content_type);

// %XX sequences decoded (a broken one stays as it is); '+' becomes a space in form values only.
std::string percent_decode(std::string_view s, bool plus_is_space);

// "a=1&b=x+y" into `params`, in order.
void parse_form(std::string_view text, std::multimap<std::string, std::string>& params);

// `value` escaped for a log line (escape_bytes) and cut to MAX_LOGGED_VALUE_BYTES with its length
// noted: "abc…(15000 bytes)".
std::string loggable(std::string_view value);

// A request target split into its parts. The origin form "/p?q" has no authority; the absolute
// form "http://host:port/p?q" carries the host it addresses, which then takes the Host header's
// place (an empty path stands for "/").
struct RequestTarget {
  std::optional<std::string> authority;  // "host:port" of an absolute-form target, as sent
  std::string path;                      // decoded
  std::string query;                     // raw, without the '?'
};
// Nothing for a target that is neither form ("*", "host:443", "ftp://...").
std::optional<RequestTarget> split_target(std::string_view target);

// The names under which this service may be addressed, and its port. A request whose Host (or
// absolute target) names anything else is refused: a page that rebinds its own name to 127.0.0.1
// cannot then reach the service. No names: every host is taken (tests on arbitrary names).
struct HostRule {
  std::vector<std::string> names;  // lower case
  int port = 0;
};
// Whether `host` ("name" or "name:port") names this service under `rule`.
bool host_allowed(std::string_view host, const HostRule& rule);

// What the parser found in a request head, beside the fields themselves.
struct HeadFacts {
  std::size_t field_lines = 0;         // header lines (and trailer lines, once read)
  std::size_t content_lengths = 0;     // Content-Length fields
  std::size_t transfer_encodings = 0;  // Transfer-Encoding fields
  std::optional<std::uint64_t> content_length;
  std::size_t max_field_lines = 100;
  std::uint64_t max_body_bytes = 0;  // for the addressed endpoint
};

// A refusal of the server itself: an error status and the reason for error.log.
struct Refusal {
  int status = 0;
  std::string reason;
  explicit operator bool() const { return status != 0; }
};

// The framing of a request head that is refused before any tool decides anything: too many lines
// (431), not exactly one Host (400; an HTTP/1.0 request may have none), a host that is not this
// service (421), an ambiguous length (400), a transfer coding other than exactly "chunked" (501, or
// 400 beside a length or on HTTP/1.0), a compressed body (415), an announced body over the
// endpoint's limit (413).
Refusal check_head(const WebRequest& req, const HeadFacts& facts, const HostRule& hosts);

// Statuses whose answers carry no body.
bool bodyless_status(int status);

// The status line, headers and body of an answer as one text, so that it leaves in one write.
// Framing headers are the server's own; a header that holds a line break is left out and named in
// `dropped`. "Connection" says "close" when the connection closes after this answer, otherwise
// "keep-alive" when the request is HTTP/1.0 or a tool asked for it (never both).
std::string serialize(const WebRequest& req, const WebResponse& res, bool keep_alive, bool announce_keep_alive,
                      std::vector<std::string>* dropped = nullptr);

// The access-log line of one answer, every request value escaped and cut:
// 127.0.0.1 - - [15/Dec/2026:10:53:23] "GET /quildo/version?x=1 HTTP/1.1" 200 98 "-" "curl/7.88.1"
std::string access_line(const WebRequest& req, const WebResponse& res, std::string_view timestamp);

}  // namespace quildo
