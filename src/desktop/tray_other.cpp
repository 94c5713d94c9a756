// SPDX-License-Identifier: Apache-2.0
// Systems without a notification area that Quildo knows: the tray shows nothing and fails nothing.
#include "desktop/tray.hpp"

namespace quildo {

std::unique_ptr<Systray> make_platform_systray(Bus&, QuitSweep, Clock&) { return std::make_unique<NullSystray>(); }

}  // namespace quildo
