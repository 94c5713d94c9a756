// SPDX-License-Identifier: Apache-2.0
#include "desktop/notify.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "const/notify_const.hpp"
#include "core/bus.hpp"
#include "core/clock.hpp"
#include "desktop/tray.hpp"

namespace quildo {
namespace {

// Records each pop-up; fail makes it throw as a tray that cannot show one yet.
class RecordingTray : public Systray {
 public:
  void show_popup(const std::string& title, const std::string& message) override {
    if (fail) throw std::runtime_error("no window yet");
    shown.emplace_back(title, message);
  }
  std::vector<std::pair<std::string, std::string>> shown;
  bool fail = false;
};

// A zero timeout never waits; an empty queue fails the expectation and an empty item keeps the
// test running.
NotifyItem take(NotificationQueue& q) {
  ManualClock clock;
  std::optional<NotifyItem> item = q.get(0, clock);
  EXPECT_TRUE(item.has_value());
  return item.value_or(NotifyItem{});
}

// Every row of the message table, filled as the producers fill it.
TEST(Notify, SendMessageFillsTheTable) {
  struct Case {
    int status;
    std::string store;
    NotifyData extra;
    std::string title;
    std::string message;
  };
  // An empty store shows the default store name, "Box" shows the one given, and "cfs_url" reaches
  // the template through extra.
  const std::vector<Case> cases = {
      {STATUS_DOWNLOADING, "", {}, "Downloading from Vantrel", "File is being downloaded."},
      {STATUS_DOWNLOADED, "", {}, "Opening from Vantrel", "a.docx has downloaded successfully."},
      {STATUS_UPLOADING, "Box", {}, "Saving to Box", "a.docx is being saved to Box."},
      {STATUS_UPLOADED, "", {}, "Saved to Vantrel", "a.docx has been saved successfully to Vantrel."},
      {STATUS_UPLOAD_FAILED, "", {}, "Saving Failed", "Failed to save file a.docx to Vantrel."},
      {STATUS_DOWNLOAD_FAILED, "", {}, "Opening Failed", "Failed to open file a.docx from Vantrel."},
      {STATUS_GIVE_UP_PROCESSING, "", {}, "Operation Failed", "Operation failed on file a.docx at Vantrel."},
      {STATUS_MOVING_TO_DESKTOP,
       "",
       {{"cfs_url", "https://acme.vantrel.example"}},
       "Quildo could not save a.docx",
       "It has been moved to your Desktop. Please review and upload via https://acme.vantrel.example if needed."},
      {STATUS_UPLOAD_FAILED_OFFLINE,
       "",
       {},
       "No internet connection",
       "a.docx could not be saved to Vantrel. Your changes will be uploaded when you are back online."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    NotificationQueue q;
    // The subtitle is passed to every row; only rows whose template uses it show it.
    q.send_message(c.status, "a.docx", c.store, "Quildo could not save a.docx", c.extra);
    NotifyItem item = take(q);
    EXPECT_EQ(item.cmd, CMD_MESSAGE);
    EXPECT_EQ(item.data["title"], c.title);
    EXPECT_EQ(item.data["message"], c.message);
  }
}

TEST(Notify, UnknownCodesQueueNothing) {
  NotificationQueue q;
  // 42 has no row in the table and 2 is refused by put, so neither queues anything.
  q.send_message(42, "a.docx");
  q.put(2, {{"title", "t"}, {"message", "m"}});
  EXPECT_EQ(q.size(), 0u);
}

TEST(Notify, FillTemplate) {
  // b's value "%(a)s" comes out literally because substituted values are not rescanned.
  EXPECT_EQ(fill_template("%(a)s and %(b)s, 100%%", {{"a", "x"}, {"b", "%(a)s"}}), "x and %(a)s, 100%");
  // A placeholder without a value and a trailing "%(" stay as written.
  EXPECT_EQ(fill_template("%(missing)s %(", {}), "%(missing)s %(");
}

TEST(Notify, TicksShowOneNoticeEachInOrder) {
  Bus bus;
  RecordingTray tray;
  NotificationQueue q;
  ManualClock clock;
  Notify notify(bus, tray, q, clock);
  q.send_message(STATUS_UPLOAD_FAILED, "a.docx");
  // Without a title the pop-up takes the application name.
  q.put(CMD_MESSAGE, {{"message", "no title"}});
  q.put(CMD_APP_STARTED, {{"title", "%s started"}, {"message", "%s has started successfully."}});
  q.put(CMD_MESSAGE, {{"title", "dropped"}});

  notify.tick_active();
  // The passive tick runs the active one.
  notify.tick_passive();  // offline: still shown
  notify.tick_active();
  notify.tick_active();  // the item without a message is dropped
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Saving Failed", "Failed to save file a.docx to Vantrel."},
      {"Vantrel Quildo", "no title"},
      {"Vantrel Quildo started", "Vantrel Quildo has started successfully."},
  };
  EXPECT_EQ(tray.shown, expected);
  // The dropped item was still taken, so four ticks empty the queue.
  EXPECT_EQ(q.size(), 0u);
}

// The consumer waits up to one second of its clock for an item; an item that arrives meanwhile
// ends the wait at once.
TEST(Notify, EmptyQueueWaitsOneSecondOfTheClock) {
  Bus bus;
  RecordingTray tray;
  NotificationQueue q;
  ManualClock clock;
  Notify notify(bus, tray, q, clock);
  // The consumer blocks on the clock; the loop waits until it really waits.
  std::thread consumer([&] { notify.tick_active(); });
  while (clock.waiters() == 0) std::this_thread::yield();
  // Advancing past the one-second timeout ends the wait with no item and no pop-up.
  clock.advance(1.5);
  consumer.join();
  EXPECT_TRUE(tray.shown.empty());

  std::thread waiting([&] { notify.tick_active(); });
  while (clock.waiters() == 0) std::this_thread::yield();
  // The push signals the condition variable, ending the wait without advancing the clock.
  q.send_message(STATUS_UPLOADED, "b.xlsx");
  waiting.join();
  ASSERT_EQ(tray.shown.size(), 1u);
  EXPECT_EQ(tray.shown[0].first, "Saved to Vantrel");
}

TEST(Notify, ManyProducersLoseNothing) {
  NotificationQueue q;
  std::vector<std::thread> producers;
  // 8 threads of 500 each must leave exactly 4000 items.
  for (int t = 0; t < 8; ++t) {
    producers.emplace_back([&q] {
      for (int i = 0; i < 500; ++i) q.send_message(STATUS_UPLOADED, "f");
    });
  }
  for (std::thread& t : producers) t.join();
  EXPECT_EQ(q.size(), 4000u);
}

TEST(Notify, TrayFailureReachesTheTaskAndTheNextItemStillShows) {
  Bus bus;
  RecordingTray tray;
  NotificationQueue q;
  ManualClock clock;
  Notify notify(bus, tray, q, clock);
  q.send_message(STATUS_UPLOADED, "a");
  q.send_message(STATUS_UPLOADED, "b");
  tray.fail = true;
  // The first item was popped before the tray threw, so it is lost and the next tick shows "b".
  EXPECT_THROW(notify.tick_active(), std::runtime_error);
  tray.fail = false;
  notify.tick_active();
  ASSERT_EQ(tray.shown.size(), 1u);
  EXPECT_EQ(tray.shown[0].second, "b has been saved successfully to Vantrel.");
}

}  // namespace
}  // namespace quildo
