// SPDX-License-Identifier: Apache-2.0
// macOS keeps the Desktop at ~/Desktop whatever the system language (Finder shows a localised
// name only).
#include "desktop/desktop_folder.hpp"
#include "settings/folders.hpp"

namespace quildo {

std::filesystem::path get_desktop_folder() { return get_home_folder() / "Desktop"; }

}  // namespace quildo
