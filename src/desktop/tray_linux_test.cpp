// SPDX-License-Identifier: Apache-2.0
// The Linux tray against a real D-Bus: a private session bus daemon and a notification service of
// the test's own on it, registered through GDBus like a desktop's.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "const/notify_const.hpp"
#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "desktop/notify.hpp"
#include "desktop/tray.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace quildo {
namespace {

using testing::read_file;
using testing::TempDir;

// Checks the platform systray against a real D-Bus: a private dbus-daemon is started, a fake
// org.freedesktop.Notifications service is registered on it through GDBus on its own thread, and a
// notice from the notification queue must reach that service with the expected app name, summary
// and body. The order matters: the bus comes first, its address goes into
// DBUS_SESSION_BUS_ADDRESS, and the service must own the name before the tray is made. A second
// test removes the service or the bus and expects three pop-ups to throw nothing and to log
// exactly one warning, naming the reason.
constexpr const char* SERVICE_XML = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="GetCapabilities">
      <arg type="as" name="capabilities" direction="out"/>
    </method>
  </interface>
</node>)";

// A session bus of the test's own: dbus-daemon with its address printed on standard output.
class PrivateSessionBus {
 public:
  PrivateSessionBus()
      : daemon_({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, dir_ / "daemon.out") {
    testing::eventually(
        [this] {
          const std::string out = read_file(dir_ / "daemon.out");
          // A line without its newline may still be half written, so the address is taken only
          // once a full line is in the file.
          if (out.find('\n') == std::string::npos) return false;
          address_ = out.substr(0, out.find('\n'));
          return true;
        },
        20);
  }
  const std::string& address() const { return address_; }

 private:
  // dir_ is declared before daemon_ and so is built first; the daemon's output path depends on it.
  TempDir dir_;
  testing::ChildProcess daemon_;
  std::string address_;
};

struct Received {
  std::string app_name;
  std::string summary;
  std::string body;
};

// org.freedesktop.Notifications on `address`, served by a GDBus object on a thread of its own.
class FakeNotificationService {
 public:
  // Blocks until the service thread has connected, registered the object and asked for the name.
  // ready_mutex and ready_cv live only during this constructor, and the thread touches them only
  // before the wait below returns.
  FakeNotificationService(const std::string& address, std::vector<std::string> capabilities)
      : capabilities_(std::move(capabilities)) {
    std::mutex ready_mutex;
    std::condition_variable ready_cv;
    thread_ = std::jthread([&, address] {
      GMainContext* context = g_main_context_new();
      // The context is made the thread default so that calls to the registered object are
      // dispatched on this thread's loop.
      g_main_context_push_thread_default(context);
      loop_ = g_main_loop_new(context, FALSE);
      GError* error = nullptr;
      GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(SERVICE_XML, nullptr);
      // Static because GDBus keeps a pointer to the vtable for as long as the registration lasts.
      static const GDBusInterfaceVTable vtable = {&FakeNotificationService::on_call, nullptr, nullptr, {}};
      guint registration = 0;
      if (connection != nullptr) {
        registration = g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                                         node->interfaces[0], &vtable, this, nullptr, nullptr);
        // Flag 4 is the standard D-Bus do-not-queue flag, and reply 1 means primary owner. If
        // another service still holds the name, owns_name_ stays false instead of the request
        // waiting.
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, nullptr);
        if (reply != nullptr) {
          guint32 result = 0;
          g_variant_get(reply, "(u)", &result);
          owns_name_ = result == 1;
          g_variant_unref(reply);
        }
      }
      if (error != nullptr) g_error_free(error);
      {
        std::lock_guard<std::mutex> guard(ready_mutex);
        ready_ = true;
        ready_cv.notify_all();
      }
      // The loop runs only when the name was taken; otherwise the thread goes straight to cleanup
      // and the destructor has nothing to quit.
      if (owns_name_) g_main_loop_run(loop_);
      if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
      if (owns_name_) {
        // Given back before the next service of the test asks for it.
        GVariant* released = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
            g_variant_new("(s)", "org.freedesktop.Notifications"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, nullptr);
        if (released != nullptr) g_variant_unref(released);
      }
      if (connection != nullptr) {
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
      }
      g_dbus_node_info_unref(node);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
    std::unique_lock<std::mutex> lock(ready_mutex);
    ready_cv.wait(lock, [this] { return ready_; });
  }
  // After the loop is quit, thread_ (the last member, so destroyed first) joins the thread, which
  // unregisters the object and releases the name.
  ~FakeNotificationService() {
    if (owns_name_) g_main_loop_quit(loop_);
  }
  bool owns_name() const { return owns_name_; }
  // Returns a copy taken under the lock, because on_call appends from the service thread.
  std::vector<Received> received() {
    std::lock_guard<std::mutex> guard(received_mutex_);
    return received_;
  }

 private:
  // Runs on the service thread. Any method other than GetCapabilities is handled as Notify, where
  // children 0, 3 and 4 are app_name, summary and body. "&s" only borrows these strings from
  // parameters, so they are copied into Received before returning. Every notice is answered with
  // the id 7.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeNotificationService*>(self_ptr);
    if (std::string_view(method) == "GetCapabilities") {
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      for (const std::string& c : self->capabilities_) g_variant_builder_add(&caps, "s", c.c_str());
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
      return;
    }
    const gchar* app_name = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    g_variant_get_child(parameters, 0, "&s", &app_name);
    g_variant_get_child(parameters, 3, "&s", &summary);
    g_variant_get_child(parameters, 4, "&s", &body);
    {
      std::lock_guard<std::mutex> guard(self->received_mutex_);
      self->received_.push_back(Received{app_name, summary, body});
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
  }

  std::vector<std::string> capabilities_;
  GMainLoop* loop_ = nullptr;
  bool ready_ = false;
  bool owns_name_ = false;
  std::mutex received_mutex_;  // guards received_
  std::vector<Received> received_;
  std::jthread thread_;
};

class LinuxTray : public ::testing::Test {
 protected:
  void SetUp() override { log::init(logs_.path(), log::LEVEL_DEBUG, false); }
  void TearDown() override { log::shutdown(); }
  // error.log may not exist until something has been logged; an empty string stands for that.
  std::string error_log() const {
    return std::filesystem::exists(logs_ / "error.log") ? read_file(logs_ / "error.log") : std::string();
  }
  // Search resumes one character after each hit, so overlapping matches count: "aa" is found twice
  // in "aaa".
  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  TempDir logs_;
  Bus bus_;
  ManualClock clock_;
  NotificationQueue queue_;
};

TEST_F(LinuxTray, ANoticeReachesTheDesktopsNotificationService) {
  PrivateSessionBus session;
  ASSERT_FALSE(session.address().empty());
  struct Case {
    std::string name;
    std::vector<std::string> capabilities;
    std::string filename;
    std::string body;
  };
  // The same file name gives different bodies depending on the advertised capabilities: it is
  // escaped only when "body-markup" is listed. A name that is not valid UTF-8 is expected with
  // each bad byte replaced, not dropped.
  const std::vector<Case> cases = {
      {"plain text service", {"body"}, "a.docx", "Failed to save file a.docx to Vantrel."},
      {"no markup, so nothing escaped", {"body"}, "<b>&c.docx", "Failed to save file <b>&c.docx to Vantrel."},
      {"markup escaped for a service that reads it",
       {"body", "body-markup"},
       "<b>&c.docx",
       "Failed to save file &lt;b&gt;&amp;c.docx to Vantrel."},
      {"a name that is not UTF-8",
       {"body"},
       "r\xe9sum\xe9.docx",
       "Failed to save file r\xef\xbf\xbdsum\xef\xbf\xbd.docx to Vantrel."},
  };
  // Set before any tray is made, so the tray reaches the private bus.
  testing::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", session.address());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service for each case; its destructor releases the name at the end of the iteration,
    // and the next case's ASSERT on owns_name confirms the name was free again.
    FakeNotificationService service(session.address(), c.capabilities);
    ASSERT_TRUE(service.owns_name());
    std::unique_ptr<Systray> tray = make_platform_systray(bus_, nullptr, clock_);
    tray->start();
    Notify notify(bus_, *tray, queue_, clock_);
    queue_.send_message(STATUS_UPLOAD_FAILED, c.filename);
    // received() is read right after, with no waiting, so the notice must reach the service before
    // tick_active returns.
    notify.tick_active();
    const std::vector<Received> got = service.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].app_name, "Vantrel Quildo");
    EXPECT_EQ(got[0].summary, "Saving Failed");
    EXPECT_EQ(got[0].body, c.body);
  }
  // Counted once, after all cases, so no case may have logged a warning.
  EXPECT_EQ(count(error_log(), "WARNING"), 0u) << error_log();
}

TEST_F(LinuxTray, WithoutABusOrAServiceNothingIsShownAndOneWarningIsLogged) {
  PrivateSessionBus session;
  ASSERT_FALSE(session.address().empty());
  struct Case {
    std::string name;
    std::optional<std::string> address;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a bus without the service", session.address(), "the notification service did not take it"},
      {"a bus that is not there", "unix:path=" + (logs_ / "no-bus").string(), "no session bus"},
      {"no bus named at all", std::nullopt, "no session bus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", c.address);
    // With no display and a runtime folder holding no bus socket, the address under test is the
    // only way the tray could reach a bus.
    testing::ScopedEnv no_display("DISPLAY", std::nullopt);
    testing::ScopedEnv no_runtime("XDG_RUNTIME_DIR", logs_.path().string());
    const std::string warning = "SYSTRAY  Desktop notifications are not available, pop-ups are not shown: " + c.reason;
    // The log file grows across cases, so the counts are taken before each case and compared as
    // differences.
    const std::size_t before = count(error_log(), "WARNING");
    const std::size_t before_reason = count(error_log(), warning);
    std::unique_ptr<Systray> tray = make_platform_systray(bus_, nullptr, clock_);
    // Three pop-ups but one expected warning: the same tray must report the missing service once,
    // not once per pop-up.
    for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(tray->show_popup("Saving Failed", "Failed to save file a.docx."));
    const std::string log_text = error_log();
    EXPECT_EQ(count(log_text, "WARNING"), before + 1) << log_text;
    EXPECT_EQ(count(log_text, warning), before_reason + 1) << log_text;
  }
}

}  // namespace
}  // namespace quildo
