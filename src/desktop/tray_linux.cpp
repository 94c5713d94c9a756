// SPDX-License-Identifier: Apache-2.0
// Linux has no notification-area icon that Quildo owns: pop-ups go to the desktop's notification
// service (org.freedesktop.Notifications on the session bus) under the application name. Without a
// session bus or such a service nothing is shown and one warning is logged; a pop-up never fails.
//
// The tray keeps its own connection to the session bus, opened on the first pop-up and again
// after the bus closed it; a bus that cannot be reached is not tried again. Pop-ups come from the
// notification task's thread; the connection's lock keeps a second caller safe all the same.
#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "const/client_const.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "desktop/tray.hpp"

namespace quildo {
namespace {

constexpr const char* NOTIFICATIONS_NAME = "org.freedesktop.Notifications";
constexpr const char* NOTIFICATIONS_PATH = "/org/freedesktop/Notifications";
// A service that does not answer in this time loses the pop-up; the notification task goes on.
constexpr int CALL_TIMEOUT_MS = 5000;
// The most bytes of a title and of a message that reach the desktop.
constexpr std::size_t MAX_TITLE_BYTES = 256;
constexpr std::size_t MAX_MESSAGE_BYTES = 2048;

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
struct GVariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, GObjectUnref>;
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using CharPtr = std::unique_ptr<gchar, GFree>;
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

std::string message_of(const GError* e) { return e != nullptr && e->message != nullptr ? e->message : "unknown error"; }

// D-Bus strings must be UTF-8: a file name in another encoding is shown with replacement
// characters, and every text is cut to a bound.
std::string dbus_text(std::string_view text, std::size_t max_bytes) {
  CharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  return std::string(utf8_prefix(valid.get(), max_bytes));
}

class DesktopNotificationsTray : public Systray {
 public:
  void show_popup(const std::string& title, const std::string& message) override {
    std::lock_guard<std::mutex> guard(connection_mutex_);
    if (connection_ && g_dbus_connection_is_closed(connection_.get())) connection_.reset();
    if (!connection_) {
      if (bus_unreachable_) return;
      std::string reason;
      if (!_connect(reason)) {
        bus_unreachable_ = true;
        _warn_once("no session bus: " + reason);
        return;
      }
    }
    const std::string body = dbus_text(message, MAX_MESSAGE_BYTES);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    const std::string app_name(APP_NAME);
    const std::string summary = dbus_text(title, MAX_TITLE_BYTES);
    if (!body_markup_) body_markup_ = _service_reads_markup();
    CharPtr escaped(body_markup_.value_or(false) ? g_markup_escape_text(body.c_str(), -1) : g_strdup(body.c_str()));
    GError* raw_error = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        connection_.get(), NOTIFICATIONS_NAME, NOTIFICATIONS_PATH, NOTIFICATIONS_NAME, "Notify",
        g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", summary.c_str(), escaped.get(), &actions, &hints,
                      -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &raw_error));
    ErrorPtr error(raw_error);
    if (!reply) _warn_once("the notification service did not take it: " + message_of(error.get()));
  }

 private:
  // Opens a connection of the tray's own to the session bus and learns whether the service reads
  // markup in a message. False with the reason when there is no bus to reach.
  bool _connect(std::string& reason) {
    GError* raw_error = nullptr;
    CharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    ErrorPtr error(raw_error);
    if (!address) {
      reason = message_of(error.get());
      return false;
    }
    raw_error = nullptr;
    ConnectionPtr connection(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw_error));
    error.reset(raw_error);
    if (!connection) {
      reason = message_of(error.get());
      return false;
    }
    // The bus going away must never end the process.
    g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
    connection_ = std::move(connection);
    body_markup_.reset();
    return true;
  }

  // Whether the service takes markup in a message, so that "<" and "&" of a file name must be
  // escaped. A service that cannot say (not running yet) is asked again at the next pop-up.
  std::optional<bool> _service_reads_markup() {
    GError* raw_error = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(connection_.get(), NOTIFICATIONS_NAME, NOTIFICATIONS_PATH,
                                                 NOTIFICATIONS_NAME, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                                                 G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &raw_error));
    ErrorPtr error(raw_error);
    if (!reply) return std::nullopt;
    VariantPtr caps(g_variant_get_child_value(reply.get(), 0));
    gsize n = 0;
    std::unique_ptr<const gchar*, GFree> list(g_variant_get_strv(caps.get(), &n));
    for (gsize i = 0; i < n; ++i) {
      if (std::string_view(list.get()[i]) == "body-markup") return true;
    }
    return false;
  }

  void _warn_once(const std::string& why) {
    if (warned_) return;
    warned_ = true;
    log::warn("Desktop notifications are not available, pop-ups are not shown: {}", CTX_SYSTRAY, why);
  }

  std::mutex connection_mutex_;  // guards connection_, body_markup_, bus_unreachable_ and warned_
  ConnectionPtr connection_;
  std::optional<bool> body_markup_;
  bool bus_unreachable_ = false;
  bool warned_ = false;
};

}  // namespace

std::unique_ptr<Systray> make_platform_systray(Bus&, QuitSweep, Clock&) {
  return std::make_unique<DesktopNotificationsTray>();
}

}  // namespace quildo
