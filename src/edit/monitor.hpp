// The monitor task and connectivity. Monitor is the handler of the "MONITOR" background task: while
// online it ticks about once a second, observes every local copy and runs one processing pass per
// edit session; a connection error takes the whole process offline ("pause" on the bus) and hands
// the failing edit session to the NetworkMonitor, which pings until three pings in a row succeed and
// then publishes "resume". While offline the monitor only observes the local copies, at most every
// 10 seconds, and tells the user once per new change that it could not be saved yet.
//
// Threads: the monitor task's thread runs both ticks, every pass and set_offline(); the network
// monitor's own thread ("NET_MONITOR") pings and publishes "resume". Tests may run the network
// monitor without its thread and drive it with step() on an injected clock.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/clock.hpp"
#include "core/task.hpp"

namespace quildo {

class Bus;
class QuildoFile;
class QuildoFileStore;

inline constexpr double MONITOR_FREQUENCY = 1;
inline constexpr double OFFLINE_MODIFY_CHECK_INTERVAL = 10;

// At most one offline sweep per OFFLINE_MODIFY_CHECK_INTERVAL.
class OfflineMonitorThrottler {
 public:
  explicit OfflineMonitorThrottler(const Clock& clock) : clock_(&clock) {}
  // True while the last sweep is less than 10 s old; otherwise records now and answers false.
  bool skip_fs_update();
  // The next offline sweep runs at once.
  void reset_offline_notifications();

 private:
  const Clock* clock_;
  double last_sweep_ = 0;
};

class NetworkMonitor {
 public:
  static constexpr double OFFLINE_PING_INTERVAL = 30;
  static constexpr double RECOVERING_PING_INTERVAL = 3;
  static constexpr int PING_COUNT_TO_RECOVER = 3;

  // `ping` answers whether the cloud is reachable and never raises; `callback` gets every change of
  // the online flag (its errors are logged and ignored).
  NetworkMonitor(std::function<bool()> ping, std::function<void(bool)> callback, Clock& clock);
  // Stops and joins the thread.
  ~NetworkMonitor();
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

  // Starts the thread "NET_MONITOR"; it idles until set_offline().
  void start();
  // Ends the thread (also while it waits or between pings); joins it. Safe to call twice.
  void stop();
  void set_offline();
  bool online() const;
  // One round of the thread body without waiting: pings when offline and answers how long to wait
  // before the next round (nullopt: until the flag changes).
  std::optional<double> step();

 private:
  void _set_online(bool online);
  void _run();

  std::function<bool()> ping_;
  std::function<void(bool)> callback_;
  Clock& clock_;

  mutable std::recursive_mutex mutex_;  // the condition's lock: guards everything below
  std::condition_variable_any cv_;
  bool online_ = true;
  bool quit_ = false;
  bool woken_ = false;
  int successful_pings_ = 0;
  std::thread thread_;
};

struct MonitorOptions {
  Clock* clock = &system_clock();
  // false: no network monitor thread; tests call net_monitor().step().
  bool start_network_thread = true;
  // The configured server's online check. When the failing edit session's own cloud keeps failing
  // its ping while this answers, the process goes back online and that edit session's repeated
  // connection errors count as failed passes. Empty: only the failing edit session is pinged.
  std::function<bool()> reference_ping;
};

class Monitor : public TaskHandler {
 public:
  Monitor(Bus& bus, QuildoFileStore& store, MonitorOptions options = {});
  ~Monitor() override;

  void tick_active() override;
  void tick_passive() override;

  void _online_callback(bool online);
  bool _ping();

  NetworkMonitor& net_monitor() { return net_monitor_; }
  std::shared_ptr<QuildoFile> failing_file() const;

 private:
  QuildoFileStore& filestore_;
  MonitorOptions options_;
  OfflineMonitorThrottler fs_throttler_;
  mutable std::mutex failing_mutex_;  // guards failing_file_ (monitor thread writes, pinger reads)
  std::shared_ptr<QuildoFile> failing_file_;
  NetworkMonitor net_monitor_;  // last: its thread stops before the fields above go
};

}  // namespace quildo
