// SPDX-License-Identifier: Apache-2.0
// The macOS tray: no icon; pop-ups go to the user notification centre under the application's
// name, with the pop-up's title as the subtitle. The notification centre's delegate
// (MountainLionNotification, which asks the centre to show every notice even while Quildo is in
// front) is created by start(); a pop-up that comes earlier waits up to STARTUP_WAIT for it and is
// dropped with a warning after that.
//
// The Objective-C classes are reached through the runtime's C interface, so the file builds as
// plain C++. start() runs on the bus's thread, show_popup() on the notification task's; the
// started event orders them, and delegate_ is written once before the event is set.
#include <objc/message.h>
#include <objc/runtime.h>

#include <string>
#include <utility>

#include "const/client_const.hpp"
#include "const/systray_const.hpp"
#include "core/log.hpp"
#include "desktop/tray.hpp"

namespace quildo {
namespace {

constexpr const char* DELEGATE_CLASS = "MountainLionNotification";

id class_named(const char* name) { return reinterpret_cast<id>(objc_getClass(name)); }

template <class R = id, class... A>
R send(id target, const char* selector, A... args) {
  // objc_msgSend takes the signature of the method it calls; it is cast to that one each time.
  const auto dispatch = reinterpret_cast<void (*)()>(&objc_msgSend);
  return reinterpret_cast<R (*)(id, SEL, A...)>(dispatch)(target, sel_registerName(selector), args...);
}

id ns_string(const std::string& text) { return send(class_named("NSString"), "stringWithUTF8String:", text.c_str()); }

// The centre asks whether to show a notice while the program is in front: always.
BOOL should_present(id, SEL, id, id) { return YES; }

// The delegate class, registered with the runtime once per process.
Class delegate_class() {
  if (Class existing = objc_getClass(DELEGATE_CLASS)) return existing;
  Class cls = objc_allocateClassPair(objc_getClass("NSObject"), DELEGATE_CLASS, 0);
  if (cls == nullptr) return objc_getClass(DELEGATE_CLASS);
  class_addMethod(cls, sel_registerName("userNotificationCenter:shouldPresentNotification:"),
                  reinterpret_cast<IMP>(reinterpret_cast<void (*)()>(&should_present)), "c@:@@");
  objc_registerClassPair(cls);
  return cls;
}

// An autorelease pool for the notification task's thread, which has none of its own.
class AutoreleasePool {
 public:
  AutoreleasePool() : pool_(send(send(class_named("NSAutoreleasePool"), "alloc"), "init")) {}
  ~AutoreleasePool() { send<void>(pool_, "drain"); }
  AutoreleasePool(const AutoreleasePool&) = delete;
  AutoreleasePool& operator=(const AutoreleasePool&) = delete;

 private:
  id pool_;
};

class MacTray : public Systray {
 public:
  explicit MacTray(Clock& clock) : started_(clock) {}
  ~MacTray() override {
    if (delegate_ != nullptr) send<void>(delegate_, "release");
  }

  void start() override {
    if (delegate_ == nullptr) {
      AutoreleasePool pool;
      delegate_ = send(send(reinterpret_cast<id>(delegate_class()), "alloc"), "init");
    }
    started_.set();
  }

  void show_popup(const std::string& title, const std::string& message) override {
    if (!started_.wait(STARTUP_WAIT)) {
      log::warn("Systray not initialized, skipping notification", CTX_SYSTRAY);
      return;
    }
    log::info("notify({}, {}, {})", CTX_SYSTRAY, APP_NAME, title, message);
    const id notification_class = class_named("NSUserNotification");
    if (notification_class == nullptr) {
      log::warn("No NSUserNotification class", CTX_SYSTRAY);
      return;
    }
    try {
      AutoreleasePool pool;
      id note = send(send(notification_class, "alloc"), "init");
      send<void>(note, "setTitle:", ns_string(std::string(APP_NAME)));
      send<void>(note, "setSubtitle:", ns_string(title));
      send<void>(note, "setInformativeText:", ns_string(message));
      send<void>(note, "setHasActionButton:", static_cast<BOOL>(YES));
      id center = send(class_named("NSUserNotificationCenter"), "defaultUserNotificationCenter");
      send<void>(center, "setDelegate:", delegate_);
      send<void>(center, "scheduleNotification:", note);
      send<void>(note, "release");
    } catch (...) {
      log::exception("Error occured while sending mac notification", CTX_SYSTRAY);
    }
  }

 private:
  StartedEvent started_;
  id delegate_ = nullptr;  // written by start() before started_ is set, then only read
};

}  // namespace

std::unique_ptr<Systray> make_platform_systray(Bus&, QuitSweep, Clock& clock) {
  return std::make_unique<MacTray>(clock);
}

}  // namespace quildo
