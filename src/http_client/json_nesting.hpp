// SPDX-License-Identifier: Apache-2.0
// The nesting depth of a JSON text, measured before it is parsed: a tree nested thousands deep
// overflows the stack when it is copied or freed, so an answer past a bound is refused unread.
// A pure function; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace quildo {

// The deepest nesting of arrays and objects in `text`, strings skipped; linear and without
// recursion, for any text (it need not be JSON).
std::size_t json_nesting(std::string_view text);

}  // namespace quildo
