// SPDX-License-Identifier: Apache-2.0
// The wire side of crash reports: the DSN that names the endpoint and the project, the
// "X-Sentry-Auth" header, envelopes (a JSON header line, then items of one JSON header line and a
// payload of the length that header announces) and the "X-Sentry-Rate-Limits" header.
//
// Pure values and functions; safe from any thread.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quildo::sentry {

// The name and version this client reports as ("sentry_client" of the authentication header,
// the "User-Agent" and the "sdk" of every event).
inline constexpr std::string_view CLIENT_NAME = "sentry.cpp.quildo";
inline constexpr std::string_view CLIENT_VERSION = "1.0.0";
// The protocol version of the authentication header.
inline constexpr int PROTOCOL_VERSION = 7;

// Data categories of rate limits and lost-event counts.
inline constexpr std::string_view CATEGORY_ERROR = "error";

// A DSN that cannot be read.
class BadDsn : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "https://<public key>[:<secret key>]@<host>[:<port>]/[<path>/]<project id>": a public key of 32
// hexadecimal digits, an optional secret of 32 more, a host, and a numeric project id.
struct Dsn {
  std::string public_key;
  std::string secret_key;  // "" when the DSN has none
  std::string host;        // as written (an IPv6 address keeps its brackets)
  std::string port;        // "" for the scheme's default
  std::string path;        // "" or "/prefix" without a final "/"
  std::string project_id;

  // Throws BadDsn, whose message says what is wrong without repeating the keys.
  static Dsn parse(std::string_view text);

  // "https://host[:port][/prefix]/api/<project>/<endpoint>/" for "store" and "envelope".
  std::string api_url(std::string_view endpoint) const;
  // The DSN written back without its secret.
  std::string public_dsn() const;
};

// "Sentry sentry_key=<key>, sentry_version=7, sentry_client=<client>[, sentry_secret=<secret>]".
std::string auth_header(const Dsn& dsn, std::string_view client);

// One item of an envelope: its header (with "type") and its payload bytes.
struct EnvelopeItem {
  nlohmann::ordered_json headers;
  std::string payload;

  // An item of `type` with a JSON payload.
  static EnvelopeItem json(std::string_view type, const nlohmann::ordered_json& payload);
  std::string type() const;
  // The data category that rate limits and lost-event counts use: "error" for events,
  // "internal" for client reports, "session" for sessions and so on; "default" for the rest.
  std::string data_category() const;
};

struct Envelope {
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  std::vector<EnvelopeItem> items;

  // The envelope format: the header line, then for each item its header line (with "length" set
  // to the payload's bytes) and its payload, every part ended by a line feed.
  std::string serialize() const;
};

// The JSON text of a payload: compact, non-ASCII and bytes outside UTF-8 written as escapes, so
// that a payload never holds a line feed of its own or breaks the envelope.
std::string json_text(const nlohmann::ordered_json& value);

// One limit of an "X-Sentry-Rate-Limits" value: the seconds to hold back, and the categories it
// names (empty: every category).
struct RateLimit {
  double seconds = 0;
  std::vector<std::string> categories;
};

// The most seconds one limit may hold reports back: a value beyond (or a garbled number) counts as
// this much, so that no answer can silence the reporter for longer than a day.
inline constexpr double MAX_RATE_LIMIT_SECONDS = 86400;
// The longest header value read; a longer one is read up to here.
inline constexpr std::size_t MAX_RATE_LIMIT_HEADER_BYTES = 4096;

// The limits of a header value: comma-separated limits, each "<seconds>:<categories>[:...]" with
// the categories separated by ";". A limit without a readable number of seconds is skipped.
std::vector<RateLimit> parse_rate_limits(std::string_view header);

}  // namespace quildo::sentry
