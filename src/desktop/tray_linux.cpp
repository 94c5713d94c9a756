// Linux has no notification-area icon: notices are dropped quietly.
#include "desktop/tray.hpp"

namespace quildo {

std::unique_ptr<Tray> make_platform_tray() { return std::make_unique<NullTray>(); }

}  // namespace quildo
