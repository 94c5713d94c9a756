// The notification-area icon as the rest of the program sees it: something that shows pop-ups.
// The platform variants live in tray_linux.cpp, tray_mac.cpp and tray_win.cpp; on Linux the tray
// shows nothing and fails nothing.
//
// show_popup() is called from the notification task's thread only; an implementation that also
// runs its own thread guards its state itself.
#pragma once

#include <memory>
#include <string>

namespace quildo {

class Tray {
 public:
  virtual ~Tray() = default;
  // Shows a pop-up; throws when the notice cannot be shown (the notification task logs it).
  virtual void show_popup(const std::string& title, const std::string& message) = 0;
};

// A tray that shows nothing.
class NullTray : public Tray {
 public:
  void show_popup(const std::string&, const std::string&) override {}
};

// The tray of this platform.
std::unique_ptr<Tray> make_platform_tray();

}  // namespace quildo
