#include "edit/monitor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "support/test_support.hpp"

namespace quildo {
namespace {

// Polls (real time) until `done` answers true; false after 10 s. For events of other threads only.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

std::string this_thread_name() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// A ping whose answers a test queues, recording the clock's time of every call.
class ScriptedPing {
 public:
  explicit ScriptedPing(const Clock& clock) : clock_(clock) {}
  void answer(std::initializer_list<bool> results) {
    std::lock_guard lock(mutex_);
    results_.insert(results_.end(), results);
  }
  bool operator()() {
    std::lock_guard lock(mutex_);
    times_.push_back(clock_.time());
    if (results_.empty()) return false;
    const bool ok = results_.front();
    results_.pop_front();
    return ok;
  }
  std::vector<double> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  const Clock& clock_;
  mutable std::mutex mutex_;  // guards the two fields below
  std::deque<bool> results_;
  std::vector<double> times_;
};

// Every change the network monitor reports, with the reporting thread's name.
struct Changes {
  void operator()(bool online) {
    std::lock_guard lock(mutex);
    states.push_back(online);
    threads.push_back(this_thread_name());
  }
  std::vector<bool> get() const {
    std::lock_guard lock(mutex);
    return states;
  }
  mutable std::mutex mutex;  // guards the two fields below
  std::vector<bool> states;
  std::vector<std::string> threads;
};

class NetworkMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { log::init(dir_ / "logs", log::LEVEL_DEBUG, false); }
  void TearDown() override { log::shutdown(); }
  std::string error_log() const { return testing::read_file(dir_ / "logs" / "error.log"); }

  testing::TempDir dir_;
  ManualClock clock_;
  ScriptedPing ping_{clock_};
  Changes changes_;
};

TEST_F(NetworkMonitorTest, ThreeGoodPingsInARowBringItBackAndAFailureStartsTheCountAgain) {
  NetworkMonitor monitor([this] { return ping_(); }, [this](bool online) { changes_(online); }, clock_);
  EXPECT_TRUE(monitor.online());
  EXPECT_EQ(monitor.step(), std::nullopt) << "online: nothing to do";
  EXPECT_TRUE(ping_.times().empty());

  monitor.set_offline();
  monitor.set_offline();
  EXPECT_FALSE(monitor.online());
  EXPECT_EQ(changes_.get(), std::vector<bool>{false}) << "a change is reported once";

  ping_.answer({false, true, true, false, true, true, true});
  struct Round {
    std::optional<double> wait;
    bool online;
  } rounds[] = {
      {30, false},           // failing: 30 s apart
      {3, false},            // one good ping: 3 s apart
      {3, false},            //
      {30, false},           // a failure in between starts again
      {3, false},            //
      {3, false},            //
      {std::nullopt, true},  // the third good ping in a row
      {std::nullopt, true},  // online again: no more pings
  };
  for (std::size_t i = 0; i < std::size(rounds); ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    EXPECT_EQ(monitor.step(), rounds[i].wait);
    EXPECT_EQ(monitor.online(), rounds[i].online);
  }
  EXPECT_EQ(ping_.times().size(), 7u);
  EXPECT_EQ(changes_.get(), (std::vector<bool>{false, true}));
  EXPECT_NE(error_log().find("UTIL  Recovering network (successful ping request: 2/3)"), std::string::npos);

  // A later outage counts from zero again.
  monitor.set_offline();
  ping_.answer({true, true});
  EXPECT_EQ(monitor.step(), 3);
  EXPECT_EQ(monitor.step(), 3);
  EXPECT_FALSE(monitor.online());
}

TEST_F(NetworkMonitorTest, ErrorsOfPingAndCallbackAreContained) {
  int calls = 0;
  NetworkMonitor monitor([]() -> bool { throw std::runtime_error("boom"); },
                         [&calls](bool) {
                           ++calls;
                           throw std::runtime_error("callback broke");
                         },
                         clock_);
  monitor.set_offline();
  EXPECT_FALSE(monitor.online()) << "the state changes even when the callback fails";
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(monitor.step(), NetworkMonitor::OFFLINE_PING_INTERVAL) << "a ping that raises failed";
  EXPECT_NE(error_log().find("UTIL  Exception while calling callback: callback broke"), std::string::npos);
}

// The thread pings at once after an outage, waits the intervals on the clock and reports the
// recovery from its own named thread.
TEST_F(NetworkMonitorTest, ThreadPingsOnTheClock) {
  NetworkMonitor monitor([this] { return ping_(); }, [this](bool online) { changes_(online); }, clock_);
  monitor.start();
  const double t0 = clock_.time();
  ping_.answer({false, true, true, true});
  monitor.set_offline();
  ASSERT_TRUE(eventually([&] { return ping_.times().size() == 1 && clock_.waiters() == 1; }));
  for (double step : {29.5, 0.5, 3.0, 3.0}) {
    const std::size_t before = ping_.times().size();
    clock_.advance(step);
    if (step == 29.5) continue;
    ASSERT_TRUE(eventually([&] { return ping_.times().size() == before + 1; }));
    ASSERT_TRUE(eventually([&] { return clock_.waiters() == 1 || monitor.online(); }));
  }
  ASSERT_TRUE(eventually([&] { return monitor.online(); }));
  EXPECT_EQ(ping_.times(), (std::vector<double>{t0, t0 + 30, t0 + 33, t0 + 36}));
  std::lock_guard lock(changes_.mutex);
  EXPECT_EQ(changes_.states, (std::vector<bool>{false, true}));
  EXPECT_EQ(changes_.threads.back(), "NET_MONITOR");
}

// stop() returns at once while the thread waits on a peer that never answers; the thread ends once
// the ping returns, without reporting anything.
TEST_F(NetworkMonitorTest, StopDoesNotWaitForAPing) {
  struct Gate {
    std::mutex mutex;  // guards open and entered
    std::condition_variable cv;
    bool open = false;
    int entered = 0;
  };
  auto gate = std::make_shared<Gate>();
  std::weak_ptr<Gate> gate_alive = gate;
  std::atomic<int> reports{0};
  {
    auto monitor = std::make_unique<NetworkMonitor>(
        [gate] {
          std::unique_lock lock(gate->mutex);
          ++gate->entered;
          gate->cv.wait(lock, [&] { return gate->open; });
          return true;
        },
        [&reports](bool) { ++reports; }, clock_);
    monitor->start();
    monitor->set_offline();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(gate->mutex);
      return gate->entered == 1;
    }));
    const auto before = std::chrono::steady_clock::now();
    monitor.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  }
  EXPECT_EQ(reports.load(), 1) << "only the outage";
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->cv.notify_all();
  gate.reset();
  // The ping function (holding the gate) goes with the thread's state once the thread has ended.
  ASSERT_TRUE(eventually([&] { return gate_alive.expired(); }));
  EXPECT_EQ(reports.load(), 1);
}

TEST(OfflineMonitorThrottlerTest, OneSweepPerTenSecondsAndAResetRunsTheNextAtOnce) {
  ManualClock clock;
  OfflineMonitorThrottler throttler(clock);
  EXPECT_FALSE(throttler.skip_fs_update()) << "the first sweep runs at once";
  clock.advance(9.9);
  EXPECT_TRUE(throttler.skip_fs_update());
  clock.advance(0.1);
  EXPECT_FALSE(throttler.skip_fs_update()) << "10 s after the last sweep";
  EXPECT_TRUE(throttler.skip_fs_update());
  throttler.reset_offline_notifications();
  EXPECT_FALSE(throttler.skip_fs_update());
  EXPECT_TRUE(throttler.skip_fs_update());
}

}  // namespace
}  // namespace quildo
