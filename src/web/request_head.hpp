// SPDX-License-Identifier: Apache-2.0
// The request parser of the local web service and what the server reads from a parsed head: the
// limits every request is read under, the request as tools see it, and the refusal of a head or
// body that could not be read. Pure functions over a parser; safe from any thread on distinct
// parsers.
#pragma once

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>

#include "web/http_text.hpp"

namespace quildo {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Any web page the user visits, and any local program, can send requests here. Each limit keeps
// what one client can cost small, far above what the cloud page ever sends.

// The request line and header lines of a browser request, every cookie of the page included, stay
// well under 8 KiB. A larger head is answered 431 and never kept.
inline constexpr std::size_t MAX_HEAD_BYTES = 16 * 1024;
// Browsers send about twenty header lines; thousands of tiny ones only cost parsing (431). Trailer
// lines of a chunked body count with the head's.
inline constexpr std::size_t MAX_HEADER_LINES = 100;
// The parser's own ceiling on a body; each endpoint takes far less (Endpoint::max_body_bytes).
inline constexpr std::uint64_t MAX_BODY_BYTES = 1024 * 1024;

// Puts the head and body limits above on a fresh parser.
void limit_request_parser(RequestParser& parser);

// The head of `parser` (read up to its end) into `req`: method, target, version, header fields,
// decoded path and query parameters; and what check_head() needs beside them (max_body_bytes
// left for the caller, who knows the endpoint).
HeadFacts take_request_head(const RequestParser& parser, WebRequest& req);

// Whether `ec` is the parser's refusal of malformed bytes rather than a stream that ended early.
bool is_parse_error(const boost::beast::error_code& ec);

// The server's answer to a head that could not be read: 431 past the head's size, 413 past the
// body limit, 400 for malformed bytes; no refusal (status 0) when the peer hung up or stalled.
Refusal head_read_refusal(const boost::beast::error_code& ec);

// The same for the body of an accepted head: 413 past the endpoint's limit, 400 for malformed
// chunks; after a body read whole, 431 when its trailer lines bring the head's past
// MAX_HEADER_LINES. No refusal when the body was read and fits, or when the peer hung up.
Refusal body_read_refusal(const boost::beast::error_code& ec, const RequestParser& parser);

}  // namespace quildo
