// SPDX-License-Identifier: Apache-2.0
#include "edit/monitor.hpp"

#include <exception>
#include <mutex>
#include <set>
#include <utility>

#include "api/cfs.hpp"
#include "const/client_const.hpp"
#include "core/bus.hpp"
#include "core/log.hpp"
#include "edit/file_store.hpp"
#include "edit/quildo_file.hpp"
#include "http_client/exceptions.hpp"
#include "reporting/scope.hpp"

namespace quildo {

// What the network monitor's ping needs: the failing edit session and its cloud client, the
// configured server's check and the clouds known not to answer while that server does. Shared
// with the ping function, which may still be running after the monitor is gone (see
// NetworkMonitor::stop).
struct Monitor::Reachability {
  explicit Reachability(std::function<bool()> reference) : reference_ping(std::move(reference)) {}

  const std::function<bool()> reference_ping;

  mutable std::mutex mutex;  // guards everything below
  std::shared_ptr<QuildoFile> failing_file;
  std::shared_ptr<Vantrel> failing_api;  // the failing edit session's client, taken on its thread
  std::set<std::string> unreachable;     // cloud URLs

  bool reference_answers() const {
    if (!reference_ping) return false;
    try {
      return reference_ping();
    } catch (...) {
      return false;
    }
  }

  bool is_unreachable(const std::string& cfs_url) const {
    std::lock_guard lock(mutex);
    return unreachable.contains(cfs_url);
  }

  void mark(const std::string& cfs_url, bool unreachable_now) {
    bool changed = false;
    {
      std::lock_guard lock(mutex);
      changed = unreachable_now ? unreachable.insert(cfs_url).second : unreachable.erase(cfs_url) > 0;
    }
    if (!changed) return;
    if (unreachable_now) {
      log::warn("{0} does not answer while the configured server does: going on without it", CTX_MONITOR, cfs_url);
    } else {
      log::info("{0} answers again", CTX_MONITOR, cfs_url);
    }
  }

  bool ping() {
    std::shared_ptr<Vantrel> api;
    {
      std::lock_guard lock(mutex);
      api = failing_api;
    }
    if (!api) {
      log::info("Skipping ping - resume", CTX_MONITOR);
      return true;
    }
    if (api->is_online()) {
      mark(api->cfs_url(), false);
      return true;
    }
    if (reference_answers()) {
      mark(api->cfs_url(), true);
      return true;
    }
    return false;
  }
};

Monitor::Monitor(Bus& bus, QuildoFileStore& store, Clock& clock, MonitorOptions options)
    : TaskHandler(bus),
      filestore_(store),
      options_(std::move(options)),
      fs_throttler_(clock),
      reach_(std::make_shared<Reachability>(options_.reference_ping)),
      net_monitor_([reach = reach_] { return reach->ping(); }, [this](bool online) { _online_callback(online); },
                   clock) {
  if (options_.start_network_thread) net_monitor_.start();
  // The network monitor ends with the bus, before any task: a "resume" must not reach a task that
  // start-up is already taking down.
  bus_.subscribe(
      "stop", this, [this] { net_monitor_.stop(); }, Bus::DEFAULT_PRIORITY - 10);
}

Monitor::~Monitor() {
  bus_.unsubscribe("stop", this);
  net_monitor_.stop();
}

void Monitor::tick_active() {
  for (const std::shared_ptr<QuildoFile>& file : filestore_.get_quildo_files()) {
    if (!file->vantrel_obj) continue;
    // Crash reports of this pass name its user, domain and device.
    auto scope = push_scope(file->vantrel_obj->user(), get_vantrel_domain(file->vantrel_obj->cfs_url()).value_or(""),
                            file->vantrel_obj->uuid().value_or(""));
    try {
      if (_process(file) == Outcome::offline) return;
    } catch (const std::exception&) {
      log::exception("Cannot process {0} continue", CTX_MONITOR, file->str());
    }
  }
}

Monitor::Outcome Monitor::_process(const std::shared_ptr<QuildoFile>& file) {
  const bool in_backoff = !file->push_retry.wait(0);
  try {
    if (in_backoff) {
      // Nothing of the pass runs during the back-off, but a held lock must not lapse while the user
      // keeps editing. The local copy is observed only when a renewal is due, to know whether it is
      // still open; a cloud known not to answer is not asked.
      const bool renewal_due = file->is_locked_in_fs() && !file->lock_token.empty() && file->is_lock_refresh_required();
      if (!renewal_due || reach_->is_unreachable(file->vantrel_obj->cfs_url())) return Outcome::next;
      file->update_local_file_status();
      file->renew_lock_during_backoff();
      return Outcome::next;
    }
    file->update_local_file_status();
    const bool was_failing = file->push_retry.attempt() > 0;
    file->process_file();
    // A pass that reset the back-off after failed ones has reached its cloud.
    if (was_failing && file->push_retry.attempt() == 0) reach_->mark(file->vantrel_obj->cfs_url(), false);
  } catch (const ConnectionError&) {
    if (!in_backoff && _counts_as_failed_pass(*file)) {
      try {
        file->register_failed_pass();
      } catch (const DiscardFileException&) {
        filestore_.delete_file(file->local_path, file->local_user_id);
      }
      return Outcome::next;
    }
    _go_offline(file);
    return Outcome::offline;
  } catch (const DiscardFileException&) {
    filestore_.delete_file(file->local_path, file->local_user_id);
  }
  return Outcome::next;
}

// A connection error of an edit session whose cloud is known not to answer is a failed pass, not an
// outage, as long as that cloud still fails its ping and the configured server still answers.
bool Monitor::_counts_as_failed_pass(QuildoFile& file) {
  const std::string& cfs_url = file.vantrel_obj->cfs_url();
  if (!reach_->is_unreachable(cfs_url)) return false;
  if (file.vantrel_obj->is_online()) {
    reach_->mark(cfs_url, false);
    return false;
  }
  if (!reach_->reference_answers()) return false;
  log::warn("Connection error counted as a failed pass of {0}: its cloud does not answer", CTX_MONITOR, file.str());
  return true;
}

void Monitor::_go_offline(const std::shared_ptr<QuildoFile>& file) {
  {
    std::lock_guard lock(reach_->mutex);
    reach_->failing_file = file;
    reach_->failing_api = file->vantrel_obj;
  }
  log::info("Going offline", CTX_MONITOR);
  fs_throttler_.reset_offline_notifications();
  net_monitor_.set_offline();
}

void Monitor::tick_passive() {
  if (fs_throttler_.skip_fs_update()) return;
  for (const std::shared_ptr<QuildoFile>& file : filestore_.get_quildo_files()) {
    try {
      file->update_local_file_status();
      file->notify_offline();
    } catch (const std::exception&) {
      log::exception("Cannot process {0} continue", CTX_MONITOR, file->str());
    }
  }
}

void Monitor::_online_callback(bool online) {
  log::info("Network state changed to: {state}", CTX_MONITOR, log::kw("state", online ? "enabled" : "disabled"));
  bus_.publish(online ? "resume" : "pause");
}

bool Monitor::_ping() { return reach_->ping(); }

std::shared_ptr<QuildoFile> Monitor::failing_file() const {
  std::lock_guard lock(reach_->mutex);
  return reach_->failing_file;
}

bool Monitor::is_unreachable(const std::string& cfs_url) const { return reach_->is_unreachable(cfs_url); }

}  // namespace quildo
