// SPDX-License-Identifier: Apache-2.0
#include "desktop/notify.hpp"

#include <utility>

#include "const/client_const.hpp"
#include "const/notify_const.hpp"
#include "core/log.hpp"
#include "desktop/tray.hpp"

namespace quildo {
namespace {

// Linear scan of MSG_DICT; the first row with the code wins, and nullptr for an unknown status,
// which send_message logs and drops.
const MessageTemplate* find_template(int status) {
  for (const MessageTemplate& t : MSG_DICT) {
    if (t.code == status) return &t;
  }
  return nullptr;
}

// Names for the log line; any other code falls back to its number.
std::string cmd_name(int cmd) {
  if (cmd == CMD_MESSAGE) return std::string(CMD_MESSAGE_NAME);
  if (cmd == CMD_APP_STARTED) return std::string(CMD_APP_STARTED_NAME);
  return std::to_string(cmd);
}

// Renders the map in key order as {k: v, ...} with each side through log::quote; a size above 1
// means a pair already follows "{", so separators go only between pairs.
std::string data_text(const NotifyData& data) {
  std::string out = "{";
  for (const auto& [k, v] : data) {
    if (out.size() > 1) out += ", ";
    out += log::quote(k) + ": " + log::quote(v);
  }
  return out + "}";
}

// "%s" replaced by the application name (the app-started templates).
std::string with_app_name(std::string_view tmpl) {
  std::string out;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == 's') {
      out += APP_NAME;
      ++i;
    } else {
      out.push_back(tmpl[i]);
    }
  }
  return out;
}

}  // namespace

// Copies left to right; a substituted value is not rescanned, so a value holding "%(a)s" stays
// literal. When "%(" has no ")s" or its name no value, only the '%' is copied and scanning resumes
// at '(', so the rest comes out unchanged.
std::string fill_template(std::string_view tmpl, const NotifyData& values) {
  std::string out;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == '%') {
      out.push_back('%');
      i += 2;
      continue;
    }
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == '(') {
      // The first ")s" after "%(" ends the name, so a name can never contain ")s".
      const std::size_t close = tmpl.find(")s", i + 2);
      if (close != std::string_view::npos) {
        const std::string_view name = tmpl.substr(i + 2, close - i - 2);
        if (auto it = values.find(name); it != values.end()) {
          out += it->second;
          i = close + 2;
          continue;
        }
      }
    }
    out.push_back(tmpl[i]);
    ++i;
  }
  return out;
}

void NotificationQueue::put(int cmd, NotifyData data) {
  // Checked before the lock, so a refused code never touches the queue.
  if (cmd != CMD_MESSAGE && cmd != CMD_APP_STARTED) {
    log::warn("Invalid command: {}", CTX_NOTIFY, cmd);
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> guard(queue_mutex_);
    queue_.push_back(NotifyItem{cmd, std::move(data)});
  }
  // Notified after the guard is released, so the woken consumer does not block again on the
  // producer's lock.
  queue_cv_.notify_one();
}

void NotificationQueue::send_message(int status, std::string_view filename, std::string_view store,
                                     std::string_view subtitle, const NotifyData& extra) {
  const MessageTemplate* t = find_template(status);
  if (t == nullptr) {
    log::error("Invalid status code: {}, {!r}", CTX_NOTIFY, status, filename);
    return;
  }
  // The extra values go in first, so the three fixed keys override extra values of the same name.
  NotifyData values = extra;
  values["filename"] = std::string(filename);
  values["store"] = store.empty() ? std::string(DEFAULT_STORE) : std::string(store);
  values["subtitle"] = std::string(subtitle);
  NotifyData data;
  data[std::string(CMD_MESSAGE_MSG)] = fill_template(t->message, values);
  data[std::string(CMD_MESSAGE_TITLE)] = fill_template(t->title, values);
  put(CMD_MESSAGE, std::move(data));
}

std::optional<NotifyItem> NotificationQueue::get(double timeout, Clock& clock) {
  std::unique_lock<std::recursive_mutex> lock(queue_mutex_);
  // The predicate rechecks emptiness, so a spurious wake keeps waiting; after a timeout the queue
  // is still empty and nullopt is answered.
  if (queue_.empty()) clock.wait_for(queue_cv_, lock, timeout, [this] { return !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  NotifyItem item = std::move(queue_.front());
  queue_.pop_front();
  return item;
}

std::size_t NotificationQueue::size() const {
  std::lock_guard<std::recursive_mutex> guard(queue_mutex_);
  return queue_.size();
}

Notify::Notify(Bus& bus, Systray& tray, NotificationQueue& queue, Clock& clock)
    : TaskHandler(bus), tray_(tray), queue_(queue), clock_(clock) {}

void Notify::tick_active() {
  // At most one item per tick, waiting up to NOTIFY_TIMEOUT for it.
  std::optional<NotifyItem> item = queue_.get(NOTIFY_TIMEOUT, clock_);
  if (!item) return;
  log::info("cmd: {0}, data: {1}", CTX_NOTIFY, cmd_name(item->cmd), data_text(item->data));
  const auto title = item->data.find(CMD_MESSAGE_TITLE);
  const auto message = item->data.find(CMD_MESSAGE_MSG);
  if (item->cmd == CMD_MESSAGE) {
    // The item is already popped, so one without a message is dropped for good.
    if (message == item->data.end()) {
      log::error("Message not specified for command: {}", CTX_NOTIFY, cmd_name(item->cmd));
      return;
    }
    show_popup(title == item->data.end() ? std::string(APP_NAME) : title->second, message->second);
  } else if (item->cmd == CMD_APP_STARTED) {
    // Missing fields become empty text before "%s" is replaced with the application name.
    show_popup(with_app_name(title == item->data.end() ? std::string_view() : std::string_view(title->second)),
               with_app_name(message == item->data.end() ? std::string_view() : std::string_view(message->second)));
  }
}

// Exceptions propagate; the item was already taken, so the next tick shows the next one.
void Notify::show_popup(const std::string& title, const std::string& message) { tray_.show_popup(title, message); }

}  // namespace quildo
