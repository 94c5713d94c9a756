// SPDX-License-Identifier: Apache-2.0
// Constants of the cloud file API: REST URL templates, the lock lifetime, the client revision and
// the names of the headers the API sends.
#pragma once

#include <cstdint>
#include <string_view>

namespace quildo {

// First path segment of the file-system API: "public-api" for development servers, "api" else.
inline constexpr std::string_view API_PUBLIC = "public-api";
inline constexpr std::string_view API_PRIVATE = "api";

// URL templates: placeholders "%(cfs_url)s", "%(api)s", "%(uuid)s" and "%(cfs_path)s" (the
// percent-encoded cloud path, beginning with "/").
inline constexpr std::string_view URL_UPLOAD_DOWNLOAD = "%(cfs_url)s/%(api)s/v1/fs-content%(cfs_path)s";
inline constexpr std::string_view URL_LOCK_UNLOCK = "%(cfs_url)s/%(api)s/v1/fs%(cfs_path)s";
inline constexpr std::string_view URL_FILE_METADATA = "%(cfs_url)s/rest/public/1.0/fsi";
inline constexpr std::string_view URL_DEVICE_TRACKING = "%(cfs_url)s/rest/public/1.0/device/%(uuid)s";
inline constexpr std::string_view URL_ONLINE_CHECK = "%(cfs_url)s/downloads/test/vt-client-check.txt";
inline constexpr std::string_view URL_SERVER_SETTINGS = "%(cfs_url)s/v5/settings";

// Lifetime in seconds of a cloud lock, as asked of the server.
inline constexpr long long LOCK_TIMEOUT = 660;

// Short client name of device reports and of the client revision ("VQL/82").
inline constexpr std::string_view CLIENT_SHORT_NAME = "VQL";

// The body of the online check when the cloud is reachable.
inline constexpr std::string_view ONLINE_CHECK_CONTENT = "Orvane";
// Connect time-out in seconds of the online check and the settings call.
inline constexpr long ONLINE_CHECK_TIMEOUT = 10;
// The most bytes of the settings answer and of the device report's answer: each is a small JSON
// object, and a longer body is refused while it arrives rather than spooled to disk and parsed.
inline constexpr std::uint64_t MAX_SMALL_ANSWER_BYTES = 64 * 1024;

// Headers.
inline constexpr std::string_view HEADER_USER_AGENT = "User-Agent";
inline constexpr std::string_view HEADER_CLIENT_ID = "Vantrel-Client-Id";
inline constexpr std::string_view HEADER_ACTION_SOURCE = "X-Vantrel-Action-Source";
inline constexpr std::string_view ACTION_SOURCE = "QUILDO";
inline constexpr std::string_view HEADER_CLIENT_REVISION = "Vantrel-Client-Revision";
inline constexpr std::string_view HEADER_ERROR_CODE = "X-Vantrel-ErrorCode";

// JSON members of answers.
inline constexpr std::string_view JSON_LOCK_TOKEN = "lock_token";
inline constexpr std::string_view JSON_CAN_USER_LOCK_FILE = "canUserLockFile";
inline constexpr std::string_view JSON_SETTINGS = "settings";
inline constexpr std::string_view JSON_SENTRY_SAMPLE_RATE = "sentrySampleRate";

}  // namespace quildo
