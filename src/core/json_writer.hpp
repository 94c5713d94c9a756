// SPDX-License-Identifier: Apache-2.0
// The one JSON writer for every body Quildo builds for the cloud and its other peers.
//
// Members are separated by ", " and names from values by ": "; object members keep their
// insertion order; every character outside ASCII is written as \uXXXX (a surrogate pair above
// U+FFFF), so the text is pure ASCII. Stateless and safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace quildo {

// The JSON text of `value`. Throws nlohmann::json::type_error when a string is not valid UTF-8.
std::string to_json_text(const nlohmann::ordered_json& value);

}  // namespace quildo
