// SPDX-License-Identifier: Apache-2.0
// Bytes of a connection as the local web service reads them: the head under its limits, the
// framing check, the body under the endpoint's limit, then the answer and the access-log line.
// The first byte sets how the rest arrives (all at once or in pieces of 1 to 127 bytes), as the
// parser keeps its state between reads. Every outcome is an accepted request or one of the
// server's refusals; an answer's head has only CR LF line ends whatever the request held, and the
// access-log line is one bounded line.
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/request_head.hpp"
#include "web/server.hpp"

namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;

// A peer's bytes as the server's reads take them: up to `piece` bytes a read (all that is left
// when 0) into a buffer, which the parser takes from as a read does.
struct Peer {
  std::string_view unsent;
  std::size_t piece = 0;
  std::string buffer;

  // Reads until the head, or the whole request, is parsed; what the read would answer.
  error_code read(quildo::RequestParser& parser, bool whole) {
    parser.eager(whole);
    while (whole ? !parser.is_done() : !parser.is_header_done()) {
      if (!buffer.empty()) {
        error_code ec;
        const std::size_t used = parser.put(boost::asio::buffer(buffer), ec);
        buffer.erase(0, used);
        if (ec && ec != http::error::need_more) return ec;
        if (used > 0 && !ec) continue;
      }
      if (unsent.empty()) {
        // The peer hangs up.
        if (!parser.got_some()) return http::error::end_of_stream;
        error_code ec;
        parser.put_eof(ec);
        return ec ? ec : error_code(http::error::partial_message);
      }
      const std::size_t n = piece == 0 ? unsent.size() : std::min(piece, unsent.size());
      buffer.append(unsent.substr(0, n));
      unsent.remove_prefix(n);
    }
    return {};
  }
};

bool has_bare_line_break(std::string_view head) {
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) return true;
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return true;
  }
  return false;
}

void check_answer(const quildo::WebRequest& req, int status) {
  quildo::WebResponse res;
  res.status = status;
  // Request values echoed into an answer, as the cross-origin hook does with an Origin.
  res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
  res.set_header(req.get_header_value("X-Name"), "x");
  res.set_content(req.body, "text/plain");
  const std::string wire = quildo::serialize(req, res, status < 400, req.version == "HTTP/1.0");
  const std::size_t end = wire.find("\r\n\r\n");
  if (end == std::string::npos || has_bare_line_break(std::string_view(wire).substr(0, end + 4))) std::abort();

  const std::string line = quildo::access_line(req, res, "16/Dec/2026:12:00:00");
  if (line.find_first_of("\r\n") != std::string::npos || line.size() > 8 * 1024) std::abort();
}

bool is_refusal(int status) {
  return status == 400 || status == 413 || status == 415 || status == 421 || status == 431 || status == 501;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Peer peer{std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), data[0] & 0x7fU, {}};

  quildo::RequestParser parser;
  quildo::limit_request_parser(parser);
  quildo::WebRequest req;
  req.remote_addr = "127.0.0.1";
  if (error_code ec = peer.read(parser, false)) {
    const quildo::Refusal r = quildo::head_read_refusal(ec);
    if (r && !is_refusal(r.status)) std::abort();
    if (r) check_answer(req, r.status);
    return 0;
  }
  quildo::HeadFacts facts = quildo::take_request_head(parser, req);
  facts.max_body_bytes = quildo::DEFAULT_MAX_BODY_BYTES;
  const quildo::HostRule hosts{{"quildo.localhost", "localhost", "127.0.0.1"}, 9404};
  if (const quildo::Refusal r = quildo::check_head(req, facts, hosts)) {
    if (!is_refusal(r.status)) std::abort();
    check_answer(req, r.status);
    return 0;
  }
  // An accepted head names this service (HTTP/1.0 may leave Host out) and announces no more than
  // the endpoint takes.
  if (req.has_header("Host")) {
    const std::string value = req.get_header_value("Host");
    std::string_view host = value;
    while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
    if (!quildo::host_allowed(host, hosts)) std::abort();
  } else if (req.version != "HTTP/1.0") {
    std::abort();
  }
  if (facts.content_length && *facts.content_length > facts.max_body_bytes) std::abort();

  if (!parser.is_done()) {
    parser.body_limit(facts.max_body_bytes);
    const error_code ec = peer.read(parser, true);
    if (const quildo::Refusal r = quildo::body_read_refusal(ec, parser)) {
      if (!is_refusal(r.status)) std::abort();
      check_answer(req, r.status);
      return 0;
    }
    if (ec) return 0;  // the peer hung up within the body: no answer
    req.body = parser.get().body();
  }
  if (req.body.size() > facts.max_body_bytes) std::abort();
  if (facts.content_length && req.body.size() != *facts.content_length) std::abort();
  check_answer(req, 200);
  return 0;
}
