// SPDX-License-Identifier: Apache-2.0
// What tools and handlers see of one request: the Exchange and the status error that ends it. Apart
// from the connection loop of server.cpp, so that the request tools build without it.
#include <stdexcept>
#include <string>

#include "core/json_writer.hpp"
#include "web/response.hpp"
#include "web/server.hpp"

namespace quildo {

HttpStatusError::HttpStatusError(int status, const std::string& message)
    : std::runtime_error(message.empty() ? "HTTP " + std::to_string(status) : message),
      status_(status >= 100 && status <= 599 ? status : 500) {}

Exchange::Exchange(const WebRequest& request, WebResponse& response, const Endpoint* endpoint)
    : request_(request), response_(response), endpoint_(endpoint) {}

const std::string& Exchange::method() const { return request_.method; }
const std::string& Exchange::path() const { return request_.path; }

std::optional<std::string> Exchange::header(const std::string& name) const {
  if (!request_.has_header(name)) return std::nullopt;
  return request_.get_header_value(name);
}

std::optional<std::string> Exchange::param(const std::string& name) const {
  auto it = request_.params.find(name);
  if (it == request_.params.end()) return std::nullopt;
  return it->second;
}

void Exchange::answer_json(const nlohmann::ordered_json& body, int status) {
  response_.set_content(to_json_text(body), std::string(JSON_CONTENT_TYPE));
  response_.status = status;
}

void Exchange::redirect(const std::string& url, int status) {
  if (url.find_first_of("\r\n") != std::string::npos) {
    throw std::invalid_argument("redirect target holds a line break");
  }
  response_.headers.erase("Location");
  response_.set_header("Location", url);
  response_.status = status;
}

}  // namespace quildo
