// SPDX-License-Identifier: Apache-2.0
#include "web/response.hpp"

#include "const/client_const.hpp"
#include "const/error_const.hpp"
#include "core/json_writer.hpp"
#include "settings/version.hpp"
#include "web/server.hpp"

namespace quildo {

nlohmann::ordered_json make_error(std::string_view code, std::string_view msg) {
  // An ordered_json keeps "code" before "msg" in the written text.
  nlohmann::ordered_json e = nlohmann::ordered_json::object();
  e["code"] = std::string(code);
  e["msg"] = std::string(msg);
  return e;
}

nlohmann::ordered_json get_failure_response(const nlohmann::ordered_json& errors,
                                            const std::optional<nlohmann::ordered_json>& data) {
  // Starting from a copy of FAILURE_DICTIONARY keeps "status" first, then "errors", then "data".
  nlohmann::ordered_json answer = FAILURE_DICTIONARY;
  answer["errors"] = errors;
  if (data) answer["data"] = *data;
  return answer;
}

const std::string& get_error_page() {
  // The page is built once, on the first call, from constants. A function-local static is
  // initialised once even when threads race to it.
  static const std::string page = to_json_text(
      get_failure_response(nlohmann::ordered_json::array({make_error(CODE_UNKNOWN_ERROR, MSG_UNKNOWN_ERROR)})));
  return page;
}

const std::string& server_header_value() {
  static const std::string value = std::string(USER_AGENT_NAME) + "/" + get_version_display();
  return value;
}

void tamper_response(WebResponse& response) {
  response.headers.erase("Server");
  response.set_header("Server", server_header_value());
}

ToolSpec tamper_tool() {
  // Lower priorities run earlier in before_finalize, so this tool runs after them and replaces any
  // Server header they set.
  return ToolSpec{"tamper", ToolPoint::before_finalize, 50, [](Exchange& e) { tamper_response(e.response()); }};
}

}  // namespace quildo
