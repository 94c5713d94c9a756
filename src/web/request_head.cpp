// SPDX-License-Identifier: Apache-2.0
#include "web/request_head.hpp"

#include <iterator>
#include <optional>
#include <string>
#include <utility>

namespace quildo {

namespace http = boost::beast::http;

void limit_request_parser(RequestParser& parser) {
  // This body limit is only the parser's overall ceiling. read_body() lowers it to the endpoint's
  // max_body_bytes before the body is read.
  parser.header_limit(static_cast<std::uint32_t>(MAX_HEAD_BYTES));
  parser.body_limit(MAX_BODY_BYTES);
}

HeadFacts take_request_head(const RequestParser& parser, WebRequest& req) {
  const auto& head = parser.get();
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  // Any version other than 1.0 is reported as HTTP/1.1.
  req.version = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  HeadFacts facts;
  facts.max_field_lines = MAX_HEADER_LINES;
  if (parser.content_length()) facts.content_length = *parser.content_length();
  // Every field line counts toward the line limit. Content-Length and Transfer-Encoding lines are
  // also counted apart, for check_head().
  for (const auto& field : head) {
    ++facts.field_lines;
    if (field.name() == http::field::content_length) ++facts.content_lengths;
    if (field.name() == http::field::transfer_encoding) ++facts.transfer_encodings;
    req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
  }
  if (std::optional<RequestTarget> target = split_target(req.target)) {
    req.path = std::move(target->path);
    parse_form(target->query, req.params);
  } else {
    // When the target does not split, the path is the percent-decoded part before the first '?',
    // and no query parameters are taken. Without a '?', find gives npos and substr keeps the whole
    // target.
    req.path = percent_decode(std::string_view(req.target).substr(0, req.target.find('?')), false);
  }
  return facts;
}

bool is_parse_error(const boost::beast::error_code& ec) {
  // Only errors of Beast's HTTP category count. Within it, end_of_stream and partial_message mean
  // the peer stopped, not that it sent bad bytes. Socket errors and timeouts fall outside the
  // category.
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

Refusal head_read_refusal(const boost::beast::error_code& ec) {
  // A head larger than the read buffer shows up as buffer_overflow instead of header_limit; both
  // are answered 431.
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return {431, "request head too large"};
  }
  if (ec == http::error::body_limit) return {413, "request body too large"};
  if (is_parse_error(ec)) return {400, "malformed request: " + ec.message()};
  // A status of 0 means no refusal, and the caller closes without answering.
  return {};
}

Refusal body_read_refusal(const boost::beast::error_code& ec, const RequestParser& parser) {
  if (ec == http::error::body_limit) return {413, "request body too large"};
  if (ec && is_parse_error(ec)) return {400, "request body refused: " + ec.message()};
  // A hangup or timeout during the body gets no answer.
  if (ec) return {};
  // Trailer fields join the head's; together they stay within the head's line limit.
  if (static_cast<std::size_t>(std::distance(parser.get().begin(), parser.get().end())) > MAX_HEADER_LINES) {
    return {431, "too many trailer lines"};
  }
  return {};
}

}  // namespace quildo
