// SPDX-License-Identifier: Apache-2.0
// Constants of the application frame: context tags, schedule constants, the HTTPS service.
#pragma once

#include <string_view>

namespace quildo {

// Context tags of log lines; the trailing blanks are part of each tag.
inline constexpr std::string_view CTX_CLIENT = "CLIENT  ";
inline constexpr std::string_view CTX_NOTIFY = "NOTIFY  ";
inline constexpr std::string_view CTX_MONITOR = "MONITOR ";
inline constexpr std::string_view CTX_PROC = "PROC ";
inline constexpr std::string_view CTX_MAIN = "MAIN ";
inline constexpr std::string_view CTX_SYSTRAY = "SYSTRAY ";
inline constexpr std::string_view CTX_UTIL = "UTIL ";
inline constexpr std::string_view CTX_DB = "DB ";
inline constexpr std::string_view CTX_TRACKING = "TRACKING ";
inline constexpr std::string_view CTX_SERVER_SETTINGS = "SERVER_SETTINGS";
inline constexpr std::string_view CTX_CERT = "CERT";
inline constexpr std::string_view CTX_API_CFS = "API.CFS ";
inline constexpr std::string_view CTX_HTTP_CLIENT = "HTTP ";
// The process bus's own tag in error.log.
inline constexpr std::string_view CTX_BUS = "ENGINE ";

// Start-up schedule constants, in seconds.
inline constexpr double MONITOR_FREQUENCY = 1;
inline constexpr double DEVICE_TRACKING_FREQUENCY = 21600;
inline constexpr double INITIAL_DEVICE_TRACKING_DELAY = 5;
inline constexpr double APPLY_SETTINGS_FREQUENCY = 1800;
inline constexpr double APPLY_SETTINGS_INITIAL_DELAY = 1;
inline constexpr long long CERT_UPDATE_FREQUENCY = 604800;
inline constexpr double CERT_UPDATE_INITIAL_DELAY = 15;
inline constexpr double CERT_UPDATE_RETRY_FREQ = 28800;
inline constexpr long long CERT_UPDATE_JITTER = 600;
inline constexpr double SENTRY_DELIVERY_FREQUENCY = 60;
inline constexpr long long RETRY_CONNECTION_INTERVAL = 1800;
inline constexpr long long FILE_DELETE_MAX_TIMEOUT = 12960000;

// The local HTTPS service.
inline constexpr std::string_view HOST = "127.0.0.1";
inline constexpr int PORT = 9404;
inline constexpr std::string_view USER_AGENT_NAME = "VantrelQuildo";
inline constexpr std::string_view APP_NAME = "Vantrel Quildo";

}  // namespace quildo
