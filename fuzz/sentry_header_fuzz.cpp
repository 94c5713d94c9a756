// SPDX-License-Identifier: Apache-2.0
// What the crash reporter reads from outside: a DSN (from the build or the environment) and the
// rate-limit header of the server's answers. A DSN is read or refused with BadDsn, and one that
// is read writes back to itself; a rate limit holds back for a number of seconds within a day.
// The payload writer never lets a value break an envelope's lines.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "reporting/sentry_protocol.hpp"

namespace sentry = quildo::sentry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  try {
    const sentry::Dsn dsn = sentry::Dsn::parse(text);
    const sentry::Dsn again = sentry::Dsn::parse(dsn.public_dsn());
    if (again.public_key != dsn.public_key || again.host != dsn.host || again.port != dsn.port ||
        again.path != dsn.path || again.project_id != dsn.project_id || !again.secret_key.empty()) {
      std::abort();
    }
    const std::string header = sentry::auth_header(dsn, sentry::CLIENT_NAME);
    const std::string url = dsn.api_url("envelope");
    if (header.find_first_of("\r\n") != std::string::npos || url.find_first_of(" \t\r\n") != std::string::npos) {
      std::abort();
    }
  } catch (const sentry::BadDsn&) {
  }

  const std::vector<sentry::RateLimit> limits = sentry::parse_rate_limits(text);
  for (const sentry::RateLimit& limit : limits) {
    if (std::isnan(limit.seconds) || limit.seconds < 0 || limit.seconds > sentry::MAX_RATE_LIMIT_SECONDS) {
      std::abort();
    }
  }

  // Bytes that are not UTF-8 included: one line of printable ASCII.
  const std::string payload = sentry::json_text(nlohmann::ordered_json(std::string(text)));
  for (const char c : payload) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) std::abort();
  }
  return 0;
}
