// SPDX-License-Identifier: Apache-2.0
// The answer envelope of the local web service and the default error body.
//
// Every answer is {"status": "success", ...} or {"status": "failure", ...}; an endpoint copies
// SUCCESS_DICTIONARY or FAILURE_DICTIONARY and adds its own keys after "status". Every error
// status (400, 404, 405, 500, ...) carries the default error body of get_error_page() instead of
// any text of the error itself. JSON answers are written with to_json_text() (", " and ": "
// separators, insertion order, non-ASCII as \uXXXX).
//
// Everything here is stateless and safe to call from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quildo {

struct ToolSpec;
struct WebResponse;

inline const nlohmann::ordered_json SUCCESS_DICTIONARY = {{"status", "success"}};
inline const nlohmann::ordered_json FAILURE_DICTIONARY = {{"status", "failure"}};

// The content type of every JSON answer, error bodies included.
inline constexpr std::string_view JSON_CONTENT_TYPE = "application/json";

// One element of "errors": {"code": code, "msg": msg}.
nlohmann::ordered_json make_error(std::string_view code, std::string_view msg);

// {"status": "failure", "errors": errors}, followed by "data": data when data is given.
nlohmann::ordered_json get_failure_response(const nlohmann::ordered_json& errors,
                                            const std::optional<nlohmann::ordered_json>& data = std::nullopt);

// The JSON text of {"status": "failure", "errors": [{"code": "UNKNOWN_ERROR", "msg": ...}]}, the
// body of every error status.
const std::string& get_error_page();

// The "Server" header value: "VantrelQuildo/" and the version display ("VantrelQuildo/2.4.12.82").
const std::string& server_header_value();

// Sets the "Server" header of a response (replacing any earlier one). Registered as the request
// tool "tamper" just before every response is finalised.
void tamper_response(WebResponse& response);
// tamper_response() as the request tool "tamper" (before_finalize, priority 50), for every request.
ToolSpec tamper_tool();

}  // namespace quildo
