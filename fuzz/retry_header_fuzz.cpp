// SPDX-License-Identifier: Apache-2.0
// "Retry-After" values: any text gives a number of seconds; an HTTP date written for any second of
// the years 1970 to 9999 reads back to that second; a plain run of digits reads as its number.
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "http_client/retry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const quildo::ManualClock clock;
  (void)quildo::parse_retry_header(text, clock);

  if (!text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string_view::npos) {
    if (quildo::parse_retry_header(text, clock) != std::stoll(std::string(text))) std::abort();
  }

  // The first bytes as an instant before the year 10000, written as a server writes it.
  std::uint64_t raw = 0;
  std::memcpy(&raw, data, std::min(size, sizeof raw));
  const time_t instant = static_cast<time_t>(raw % 253402300800ULL);
  tm parts{};
  if (gmtime_r(&instant, &parts) == nullptr) std::abort();
  char written[64];
  const std::size_t n = strftime(written, sizeof written, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  const std::optional<long long> read = quildo::parse_http_date(std::string_view(written, n));
  if (!read || *read != static_cast<long long>(instant)) std::abort();
  return 0;
}
