// SPDX-License-Identifier: Apache-2.0
// What a failed Boost assertion does in builds with assertions (debug, the sanitizer build): report
// and abort, as <cassert> would, except for one assertion of Boost.Beast 1.74 that is wrong. Its
// chunked-body parser asserts that at least five bytes are buffered when it comes back to a final
// chunk ("0\r\n") whose ending line has not fully arrived, though four is a legal state: a client
// sending "0\r\n", then "\r", then "\n" would otherwise end a checked build. The code after the
// assertion reads such a body correctly, as release builds, which compile assertions out, show;
// later Boost releases dropped the assertion. Release builds never call these handlers.
#include <boost/version.hpp>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace boost {
namespace {

bool is_known_wrong(std::string_view expr, std::string_view file) {
#if BOOST_VERSION / 100 == 1074
  return expr == "n >= 5" && file.ends_with("boost/beast/http/impl/basic_parser.ipp");
#else
  (void)expr;
  (void)file;
  return false;
#endif
}

}  // namespace

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  if (is_known_wrong(expr, file)) return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
  std::abort();
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line) {
  if (is_known_wrong(expr, file)) return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
  std::abort();
}

}  // namespace boost
