// SPDX-License-Identifier: Apache-2.0
// Constants of the HTTP client: time-outs, TCP keep-alive, redirects, body handling.
#pragma once

#include <cstddef>
#include <string_view>

namespace quildo {

// Connect time-out in seconds when a call gives none (or 0).
inline constexpr long CONNECTION_TIMEOUT = 30;
// (connect, read) time-outs in seconds; a transfer fails once it moves less than
// LOW_SPEED_LIMIT bytes per second for the read time-out.
inline constexpr long REQUEST_TIMEOUT_CONNECT = 30;
inline constexpr long REQUEST_TIMEOUT_READ = 60;
inline constexpr long LOW_SPEED_LIMIT = 1;
// TCP keep-alive probes start after this many idle seconds and repeat at this interval.
inline constexpr long TCP_KEEPALIVE_IDLE = 120;
inline constexpr long TCP_KEEPALIVE_INTERVAL = 30;
// A chain that needs more redirects than this fails with TooManyRedirects.
inline constexpr long MAX_REDIRECTS = 5;

// Response bodies up to this size stay in memory; larger ones move to a temporary file.
inline constexpr std::size_t MEGABYTE = 1024 * 1024;
// Chunk size of reading a body back.
inline constexpr std::size_t ITER_CHUNK_SIZE = 10240;
// A download is written to "<path>.downloading" and renamed when the call ends.
inline constexpr std::string_view DOWNLOAD_SUFFIX = ".downloading";

// Request id header that the client adds to every request (the server echoes it).
inline constexpr std::string_view REQUEST_ID_HEADER = "X-Vantrel-Request-Id";

// The deepest nesting of arrays and objects that Response::json() reads; cloud answers nest a few
// levels.
inline constexpr std::size_t MAX_JSON_DEPTH = 128;

// The status that makes crash-report delivery back off.
inline constexpr int HTTP_TOO_MANY_REQUESTS = 429;

// Method names as they appear in log lines.
struct HTTPMethods {
  static constexpr std::string_view GET = "get";
  static constexpr std::string_view POST = "post";
};

}  // namespace quildo
