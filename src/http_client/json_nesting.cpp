// SPDX-License-Identifier: Apache-2.0
#include "http_client/json_nesting.hpp"

#include <algorithm>

namespace quildo {

std::size_t json_nesting(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  // The scan is one pass and keeps two counters. An example: `{"a":"]",[[]]}` peaks at 3.
  for (const char c : text) {
    if (in_string) {
      // The character after a backslash is always taken literally, so an escaped quote never ends
      // the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace quildo
