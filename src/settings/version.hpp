// SPDX-License-Identifier: Apache-2.0
// The program's version: VERSION ("2.4.12", three dot-separated whole numbers) and BUILD ("82"),
// generated into meta.hpp by the build ("0.0.0" and "0" when the build did not provide them).
// Constants only; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quildo {

extern const std::string_view VERSION;
extern const std::string_view BUILD;

// VERSION and BUILD joined by a dot: "2.4.12.82".
std::string get_version_display();

// {"major": 2, "minor": 4, "patch": 12, "build": "82"}: numbers, except the build, which is text.
nlohmann::ordered_json get_version_details();

}  // namespace quildo
