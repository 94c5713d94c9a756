// SPDX-License-Identifier: Apache-2.0
// The monitor task and connectivity. Monitor is the handler of the "MONITOR" background task: while
// online it ticks about once a second, observes every local copy and runs one processing pass per
// edit session; a connection error takes the whole process offline ("pause" on the bus) and hands
// the failing edit session to the NetworkMonitor, which pings until three pings in a row succeed and
// then publishes "resume". While offline the monitor only observes the local copies, at most every
// 10 seconds, and tells the user once per new change that it could not be saved yet. During an edit
// session's back-off its pass waits, but a held lock that falls due is still renewed.
//
// Threads: the monitor task's thread runs both ticks, every pass and set_offline(); the network
// monitor's own thread ("NET_MONITOR") pings and publishes "resume". Tests may run the network
// monitor without its thread and drive it with step() on an injected clock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "const/client_const.hpp"  // MONITOR_FREQUENCY
#include "core/clock.hpp"
#include "core/task.hpp"

namespace quildo {

class Bus;
class QuildoFile;
class QuildoFileStore;

inline constexpr double OFFLINE_MODIFY_CHECK_INTERVAL = 10;

// At most one offline sweep per OFFLINE_MODIFY_CHECK_INTERVAL, on the monotonic clock. Used by the
// monitor task's thread only.
class OfflineMonitorThrottler {
 public:
  explicit OfflineMonitorThrottler(const Clock& clock) : clock_(&clock) {}
  // True while the last sweep is less than 10 s old; otherwise records now and answers false.
  bool skip_fs_update();
  // The next offline sweep runs at once.
  void reset_offline_notifications();

 private:
  const Clock* clock_;
  std::optional<double> last_sweep_;  // none: no sweep yet, or reset
};

// Pings while the process is offline and brings it back online after PING_COUNT_TO_RECOVER good
// pings in a row: the first ping comes at once, then one every OFFLINE_PING_INTERVAL while they
// fail and every RECOVERING_PING_INTERVAL once one succeeded; a failed ping starts the count again.
//
// Threads: every public operation is safe from any thread. The callback runs under the monitor's
// lock (so a "pause" and a "resume" never interleave); the ping runs without it, so that stop()
// never waits for a peer. A thread that stop() finds inside a ping is left to finish that ping on
// its own: it owns what it still touches and ends without calling the callback.
class NetworkMonitor {
 public:
  static constexpr double OFFLINE_PING_INTERVAL = 30;
  static constexpr double RECOVERING_PING_INTERVAL = 3;
  static constexpr int PING_COUNT_TO_RECOVER = 3;

  // `ping` answers whether the cloud is reachable (an error counts as a failed ping); `callback`
  // gets every change of the online flag (its errors are logged and ignored). The clock must
  // outlive the object.
  NetworkMonitor(std::function<bool()> ping, std::function<void(bool)> callback, Clock& clock);
  // stop().
  ~NetworkMonitor();
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

  // Starts the thread "NET_MONITOR"; it idles until set_offline(). Does nothing when running.
  void start();
  // Ends the thread: joins it, or leaves it to end on its own when it is inside a ping. Returns
  // without waiting for a ping. Safe to call twice.
  void stop();
  void set_offline();
  bool online() const;
  // One round of the thread body without waiting (tests, with the thread not started): pings when
  // offline and answers how long to wait before the next round (nullopt: until the flag changes).
  std::optional<double> step();

 private:
  struct State;
  static void _run(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;  // shared with the thread
  std::thread thread_;            // owner's thread only
};

struct MonitorOptions {
  // false: no network monitor thread; tests call net_monitor().step().
  bool start_network_thread = true;
  // The configured server's online check; must not raise (an error counts as no answer). When the
  // failing edit session's own cloud keeps failing its ping while this answers, the process goes
  // back online without that cloud, and the repeated connection errors of its edit sessions count
  // as failed passes until it answers a ping again. Empty: only the failing edit session is pinged.
  std::function<bool()> reference_ping;
};

// The handler of the "MONITOR" task. Owns the network monitor and its thread, which ends when the
// bus publishes "stop" (before the tasks stop) or with the monitor; the bus and the store must
// outlive it. Both ticks run on the task's thread; _ping runs on the network monitor's thread and
// touches only state it shares with the monitor, so a ping that outlives the monitor is harmless.
class Monitor : public TaskHandler {
 public:
  // `clock` times the offline sweeps and the network monitor's pings and must outlive the monitor.
  Monitor(Bus& bus, QuildoFileStore& store, Clock& clock, MonitorOptions options = {});
  ~Monitor() override;

  // Observes and processes every edit session; a connection error takes the process offline and
  // ends the tick. Errors of one edit session are logged and do not affect the others.
  void tick_active() override;
  // At most every 10 s: observes every local copy and tells the user of changes not yet saved.
  void tick_passive() override;

  // Publishes "resume" (true) or "pause" (false) on the bus.
  void _online_callback(bool online);
  // Whether the failing edit session's cloud answers (true when there is none); see
  // MonitorOptions::reference_ping for a cloud that stays unreachable alone.
  bool _ping();

  NetworkMonitor& net_monitor() { return net_monitor_; }
  std::shared_ptr<QuildoFile> failing_file() const;
  // Whether the cloud at `cfs_url` is known not to answer while the configured server does.
  bool is_unreachable(const std::string& cfs_url) const;

 private:
  struct Reachability;
  enum class Outcome { next, offline };
  Outcome _process(const std::shared_ptr<QuildoFile>& file);
  bool _counts_as_failed_pass(QuildoFile& file);
  void _go_offline(const std::shared_ptr<QuildoFile>& file);

  QuildoFileStore& filestore_;
  MonitorOptions options_;
  OfflineMonitorThrottler fs_throttler_;
  std::shared_ptr<Reachability> reach_;  // shared with the network monitor's ping
  NetworkMonitor net_monitor_;           // last: its thread stops before the fields above go
};

}  // namespace quildo
