// SPDX-License-Identifier: Apache-2.0
// Error codes and messages of the failure envelope {"status": "failure", "errors": [{"code", "msg"}]}
// that the local web service answers.
#pragma once

#include <string_view>

namespace quildo {

inline constexpr std::string_view CODE_PARAMETER_MISSING_OR_INVALID = "PARAMETER_MISSING_OR_INVALID";
inline constexpr std::string_view MSG_PARAMETER_MISSING_OR_INVALID = "Parameter missing or invalid";

inline constexpr std::string_view CODE_INVALID_FILE_PATH = "INVALID_FILE_PATH";
inline constexpr std::string_view MSG_INVALID_FILE_PATH = "Invalid filepath received";

inline constexpr std::string_view CODE_FILE_NOT_FOUND = "FILE_NOT_FOUND";
inline constexpr std::string_view MSG_FILE_NOT_FOUND = "File not found";

inline constexpr std::string_view CODE_PERMISSION_DENIED = "PERMISSION_DENIED";
inline constexpr std::string_view MSG_PERMISSION_DENIED = "Permission denied";

inline constexpr std::string_view CODE_OAUTH_TOKEN_NOT_FOUND = "OAUTH_TOKEN_NOT_FOUND";
inline constexpr std::string_view MSG_OAUTH_TOKEN_NOT_FOUND = "Oauth token not found";

inline constexpr std::string_view CODE_OAUTH_TOKEN_INVALID = "OAUTH_TOKEN_INVALID";
inline constexpr std::string_view MSG_OAUTH_TOKEN_INVALID = "Oauth token is invalid";

inline constexpr std::string_view CODE_SESSION_INVALID = "SESSION_INVALID";
inline constexpr std::string_view MSG_SESSION_INVALID = "Session is not valid";

// The code of the default error body that replaces every error page.
inline constexpr std::string_view CODE_UNKNOWN_ERROR = "UNKNOWN_ERROR";
inline constexpr std::string_view MSG_UNKNOWN_ERROR =
    "Encountered an unexpected error which prevented fulfilling the request";

}  // namespace quildo
