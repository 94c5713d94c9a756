// SPDX-License-Identifier: Apache-2.0
// Notifications: one queue per process (built by start-up and handed to every producer) through
// which every user-visible pop-up travels. Producers on any thread put a command (send_message()
// composes one from the message table); the "NOTIFY" background task (Notify) takes at most one
// per tick and shows it through the tray.
//
// Threads: NotificationQueue takes many producers and one consumer. It is unbounded; a producer
// takes the queue's lock only for the push and never waits for the consumer. Notify runs on its
// task's worker thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/task.hpp"

namespace quildo {

class Systray;

// Named values of a command's map ("title", "message") or of a template ("filename", ...).
using NotifyData = std::map<std::string, std::string, std::less<>>;

struct NotifyItem {
  int cmd = 0;
  NotifyData data;
};

class NotificationQueue {
 public:
  NotificationQueue() = default;
  NotificationQueue(const NotificationQueue&) = delete;
  NotificationQueue& operator=(const NotificationQueue&) = delete;

  // Queues CMD_MESSAGE or CMD_APP_STARTED with `data`; any other code is logged ("Invalid
  // command: %s") and dropped.
  void put(int cmd, NotifyData data);
  // Composes the title and message of `status` from the message table with "filename", "store"
  // ("Vantrel" when empty), "subtitle" and the `extra` values, and puts CMD_MESSAGE. An unknown
  // status is logged ("Invalid status code: %s, %r") and nothing is queued.
  void send_message(int status, std::string_view filename, std::string_view store = {}, std::string_view subtitle = {},
                    const NotifyData& extra = {});
  // The oldest item, waiting up to `timeout` seconds of `clock` for one (consumer only).
  std::optional<NotifyItem> get(double timeout, Clock& clock);
  std::size_t size() const;

 private:
  mutable std::recursive_mutex queue_mutex_;  // guards queue_
  std::condition_variable_any queue_cv_;      // signalled on every push
  std::deque<NotifyItem> queue_;
};

// `tmpl` with every "%(name)s" replaced by its value and "%%" by "%"; a placeholder without a
// value is left as written.
std::string fill_template(std::string_view tmpl, const NotifyData& values);

// The handler of the "NOTIFY" task: each tick shows at most one queued notice. The passive tick is
// the active one, so notices keep showing while the program is offline. The tray and the queue
// must outlive it.
class Notify : public TaskHandler {
 public:
  Notify(Bus& bus, Systray& tray, NotificationQueue& queue, Clock& clock);
  void tick_active() override;
  void tick_passive() override { tick_active(); }
  // Forwards to the tray; the tray's errors reach the task framework, which logs them.
  void show_popup(const std::string& title, const std::string& message);

 private:
  Systray& tray_;
  NotificationQueue& queue_;
  Clock& clock_;
};

}  // namespace quildo
