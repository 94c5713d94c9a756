// SPDX-License-Identifier: Apache-2.0
// The platform's table of file-name extensions to MIME types, as uploads announce them.
//
// mime_types_posix.cpp reads the mime.types files of the system (first /etc/mime.types);
// mime_types_win.cpp asks the registry (HKEY_CLASSES_ROOT\.<ext>, value "Content Type").
// The table is read on first use (on Windows once per extension); safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quildo {

// The MIME type that the platform gives for `extension` (with its leading dot, as in ".docx",
// letter case as given), or nullopt when it knows none.
std::optional<std::string> platform_mime_type(std::string_view extension);

}  // namespace quildo
