// SPDX-License-Identifier: Apache-2.0
// The request and the answer as the local web service holds them: header fields keyed without
// regard to letter case, the decoded path and parameters of a request, and the status, headers and
// body of an answer. Plain values, no I/O.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quildo {

// Orders header names without regard to letter case ("content-type" finds "Content-Type").
struct HeaderNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
using HeaderFields = std::multimap<std::string, std::string, HeaderNameLess>;

// A request as the server read it. Owned by the connection; tools and handlers read it.
struct WebRequest {
  std::string method;       // the method token as sent ("GET", "PROPFIND", ...)
  std::string target;       // as sent: path and query
  std::string path;         // decoded path without the query
  std::string version;      // "HTTP/1.1"
  std::string remote_addr;  // the peer's address, "127.0.0.1"
  HeaderFields headers;
  std::multimap<std::string, std::string> params;  // decoded query and form-body parameters
  std::string body;                                // empty until the body is read

  bool has_header(std::string_view name) const;
  std::string get_header_value(std::string_view name) const;  // the first value, or ""
};

// The answer being built. Content-Length, Transfer-Encoding and Connection are the server's own:
// whatever a tool puts there is replaced when the answer is written.
struct WebResponse {
  int status = 200;
  HeaderFields headers;
  std::string body;

  void set_header(const std::string& name, const std::string& value) { headers.emplace(name, value); }
  void set_content(std::string text, const std::string& content_type);
};

}  // namespace quildo
