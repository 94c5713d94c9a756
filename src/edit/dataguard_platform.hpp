// SPDX-License-Identifier: Apache-2.0
// The platform part of the temporary-file test, one definition per platform
// (dataguard_posix.cpp, dataguard_win.cpp). Internal to dataguard.cpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quildo::dataguard_detail {

// The reason why the platform counts the file as temporary, or nullopt.
std::optional<std::string> platform_temporary_reason(const std::filesystem::path& path);

}  // namespace quildo::dataguard_detail
