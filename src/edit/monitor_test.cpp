// SPDX-License-Identifier: Apache-2.0
#include "edit/monitor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/cfs.hpp"
#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/task.hpp"
#include "desktop/notify.hpp"
#include "edit/file_store.hpp"
#include "edit/lock_cache.hpp"
#include "edit/quildo_file.hpp"
#include "reporting/scope.hpp"
#include "reporting/scope_recorder_for_tests.hpp"
#include "sim/cloud_sim.hpp"
#include "state/credential_store.hpp"
#include "state/keystore.hpp"
#include "support/edit_fixture.hpp"
#include "support/test_support.hpp"

namespace quildo {
namespace {

// Polls (real time) until `done` answers true, for at most 10 s. For events of other threads only.
using testing::eventually;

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

// ---- the monitor task -------------------------------------------------------------------------

namespace fs = std::filesystem;

constexpr const char* ANN_DEVICE = "0b8f5a7e-1111-4a5b-9c3d-00000000000a";
constexpr const char* BOB_DEVICE = "0b8f5a7e-1111-4a5b-9c3d-00000000000b";
constexpr const char* OFFLINE_TITLE = "No internet connection";

sim::SimOptions on_clock(ManualClock& clock) {
  sim::SimOptions options;
  options.clock = &clock;
  return options;
}

// Counts the ticks that the task framework hands the monitor.
class CountingMonitor : public Monitor {
 public:
  using Monitor::Monitor;
  void tick_active() override {
    Monitor::tick_active();
    ++active;
  }
  void tick_passive() override {
    Monitor::tick_passive();
    ++passive;
  }
  std::atomic<int> active{0};
  std::atomic<int> passive{0};
};

// Real edit sessions in a real store, against two simulated clouds: ann's ("home", which also
// answers the configured server's online check) and bob's ("far"). The network monitor runs
// without its thread; tests drive it with step().
class MonitorTest : public EditFixture {
 protected:
  void SetUp() override {
    EditFixture::SetUp();
    home_sim_.start();
    far_sim_.start();
    ann_ = services().sign_in(home_sim_, "ann", ANN_DEVICE, "tok-ann");
    bob_ = services().sign_in(far_sim_, "bob", BOB_DEVICE, "tok-bob");
    is_open_ = [this](const fs::path& p) {
      std::lock_guard lock(open_mutex_);
      return open_.contains(p.string());
    };
    for (std::string_view channel : {"pause", "resume"}) {
      bus_.subscribe(channel, this, [this, channel] {
        std::lock_guard lock(events_mutex_);
        events_.emplace_back(channel);
      });
    }
    store_ = std::make_unique<QuildoFileStore>(deps());
  }
  void TearDown() override {
    monitor_.reset();
    store_.reset();
    home_sim_.release_stalls();
    home_sim_.stop();
    far_sim_.stop();
    EditFixture::TearDown();
  }

  template <class M = Monitor>
  M& make_monitor(bool thread = false) {
    MonitorOptions options;
    options.start_network_thread = thread;
    options.reference_ping = [&clouds = services().clouds(), url = home_sim_.url()] {
      return clouds.get_vantrel_obj("", url)->is_online();
    };
    monitor_ = std::make_unique<M>(bus_, *store_, clock_, std::move(options));
    return static_cast<M&>(*monitor_);
  }

  // A downloaded file in its own edit folder, registered in the store as the edit endpoint does.
  std::shared_ptr<QuildoFile> session(std::int64_t uid, const std::string& name) {
    sim::CloudSim& sim = uid == ann_ ? home_sim_ : far_sim_;
    const std::string cloud = "/Docs/" + name;
    sim.put_file(cloud, "v1");
    const fs::path local = make_local("F" + std::to_string(++folders_), name, "v1");
    stamp(local);
    store_->add_file(local, cloud, uid);
    for (const std::shared_ptr<QuildoFile>& f : store_->get_quildo_files()) {
      if (f->local_path == local) return f;
    }
    ADD_FAILURE() << "not registered: " << local;
    return nullptr;
  }
  bool registered(const std::shared_ptr<QuildoFile>& f) {
    for (const std::shared_ptr<QuildoFile>& g : store_->get_quildo_files()) {
      if (g == f) return true;
    }
    return false;
  }
  void stamp(const fs::path& p) {
    const auto secs = std::chrono::seconds(static_cast<std::int64_t>(clock_.time()));
    fs::last_write_time(p, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(secs)));
  }
  // A save one second later than anything before it.
  void save(const std::shared_ptr<QuildoFile>& f, const std::string& content) {
    clock_.advance(1);
    testing::write_file(f->local_path, content);
    stamp(f->local_path);
  }
  void set_open(const std::shared_ptr<QuildoFile>& f, bool open) {
    std::lock_guard lock(open_mutex_);
    if (open) {
      open_.insert(f->local_path.string());
    } else {
      open_.erase(f->local_path.string());
    }
  }
  // Local base names of the offline notices queued so far (the queue is emptied).
  std::vector<std::string> offline_notices() {
    std::vector<std::string> names;
    while (std::optional<NotifyItem> item = services().notifications().get(0, clock_)) {
      if (item->data.at("title") == OFFLINE_TITLE) names.push_back(item->data.at("message").substr(0, 6));
    }
    return names;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  bool logged(const std::string& text) const { return error_log().find(text) != std::string::npos; }
  // Three good pings bring the process back.
  void recover() {
    for (int i = 0; i < NetworkMonitor::PING_COUNT_TO_RECOVER; ++i) monitor_->net_monitor().step();
    ASSERT_TRUE(monitor_->net_monitor().online());
  }

  sim::CloudSim home_sim_{on_clock(clock_)};
  sim::CloudSim far_sim_{on_clock(clock_)};
  std::int64_t ann_ = 0;
  std::int64_t bob_ = 0;
  Bus bus_;
  std::unique_ptr<QuildoFileStore> store_;
  std::unique_ptr<Monitor> monitor_;
  std::mutex open_mutex_;  // guards open_
  std::set<std::string> open_;
  std::mutex events_mutex_;  // guards events_
  std::vector<std::string> events_;
  int folders_ = 0;
};

// A connection error ends the tick and pauses every task; while offline, each saved change is
// announced once, also across outages; three good pings resume and the next tick uploads.
TEST_F(MonitorTest, ConnectionErrorGoesOfflineAndEachChangeIsAnnouncedOnce) {
  Monitor& monitor = make_monitor();
  std::shared_ptr<QuildoFile> a = session(ann_, "a.docx");
  std::shared_ptr<QuildoFile> b = session(ann_, "b.docx");
  save(a, "a2");
  save(b, "b2");
  home_sim_.go_offline();

  monitor.tick_active();
  EXPECT_EQ(QuildoFileProbe::processing_counter(*a), 1);
  EXPECT_EQ(QuildoFileProbe::processing_counter(*b), 0) << "the tick ends at the first connection error";
  EXPECT_EQ(monitor.failing_file(), a);
  EXPECT_FALSE(monitor.net_monitor().online());
  EXPECT_EQ(events(), std::vector<std::string>{"pause"});
  EXPECT_TRUE(logged("MONITOR  Going offline"));

  struct Sweep {
    const char* what;
    double wait;
    std::shared_ptr<QuildoFile> saved;
    std::vector<std::string> notices;
  } sweeps[] = {
      {"first sweep: both changes", 0, nullptr, {"a.docx", "b.docx"}},
      {"within 10 s: no sweep", 5, b, {}},
      {"the sweep finds the new save", 5, nullptr, {"b.docx"}},
      {"nothing new", 10, nullptr, {}},
  };
  for (const Sweep& sweep : sweeps) {
    SCOPED_TRACE(sweep.what);
    clock_.advance(sweep.wait);
    if (sweep.saved) save(sweep.saved, "b3");
    monitor.tick_passive();
    EXPECT_EQ(offline_notices(), sweep.notices);
  }

  // Back online, and at once offline again: the changes were announced already.
  home_sim_.go_online();
  recover();
  EXPECT_EQ(events(), (std::vector<std::string>{"pause", "resume"}));
  home_sim_.go_offline();
  monitor.tick_active();
  EXPECT_FALSE(monitor.net_monitor().online());
  monitor.tick_passive();
  EXPECT_EQ(offline_notices(), std::vector<std::string>{});

  home_sim_.go_online();
  recover();
  monitor.tick_active();
  EXPECT_EQ(home_sim_.read_file("/Docs/a.docx"), "a2");
  EXPECT_EQ(home_sim_.read_file("/Docs/b.docx"), "b3");
}

// An error of one edit session other than a connection error is logged, and the tick goes on.
TEST_F(MonitorTest, OtherErrorsOfOneSessionDoNotStopTheOthers) {
  Monitor& monitor = make_monitor();
  std::shared_ptr<QuildoFile> a = session(ann_, "a.docx");
  std::shared_ptr<QuildoFile> b = session(ann_, "b.docx");
  set_open(a, true);
  save(b, "b2");
  home_sim_.inject(sim::ROUTE_LOCK, sim::Fault::answer(200, {}, std::string("not json")));
  monitor.tick_active();
  EXPECT_TRUE(logged("Cannot process " + a->str() + " continue"));
  EXPECT_EQ(home_sim_.read_file("/Docs/b.docx"), "b2");
  EXPECT_TRUE(monitor.net_monitor().online());
  EXPECT_TRUE(events().empty());
}

// Crash reports raised during a session's pass name that session's user, domain and device.
TEST_F(MonitorTest, ErrorsOfAPassAreReportedInTheScopeOfItsSession) {
  Monitor& monitor = make_monitor();
  std::shared_ptr<QuildoFile> a = session(ann_, "a.docx");
  std::shared_ptr<QuildoFile> b = session(bob_, "b.docx");
  set_open(a, true);
  set_open(b, true);
  home_sim_.inject(sim::ROUTE_LOCK, sim::Fault::answer(200, {}, std::string("not json")));
  far_sim_.inject(sim::ROUTE_LOCK, sim::Fault::answer(200, {}, std::string("not json")));
  testing::ErrorScopeRecorder recorder;
  monitor.tick_active();
  EXPECT_FALSE(current_scope());
  const std::vector<testing::ErrorScopeRecorder::Record> seen = recorder.records();
  bool saw_ann = false;
  bool saw_bob = false;
  for (const auto& [message, scope] : seen) {
    SCOPED_TRACE(message);
    ASSERT_TRUE(scope);
    const bool of_a = message.find(a->str()) != std::string::npos;
    const bool of_b = message.find(b->str()) != std::string::npos;
    if (of_a) {
      saw_ann = true;
      EXPECT_EQ(scope->username, "ann");
      EXPECT_EQ(scope->domain, get_vantrel_domain(home_sim_.url()).value());
      EXPECT_EQ(scope->device_id, ANN_DEVICE);
    }
    if (of_b) {
      saw_bob = true;
      EXPECT_EQ(scope->username, "bob");
      EXPECT_EQ(scope->device_id, BOB_DEVICE);
    }
  }
  EXPECT_TRUE(saw_ann);
  EXPECT_TRUE(saw_bob);
}

// The task framework, the bus and the monitor together: after an outage the monitor ticks
// passively until three pings in a row succeed; a failed ping in between starts the count again.
TEST_F(MonitorTest, NoProcessingUntilThreeGoodPingsInARow) {
  CountingMonitor& monitor = make_monitor<CountingMonitor>();
  BackgroundTask task(bus_, monitor, periodic(MONITOR_FREQUENCY, MONITOR_FREQUENCY), {}, "MONITOR", clock_);
  task.subscribe();
  std::shared_ptr<QuildoFile> a = session(ann_, "a.docx");
  save(a, "a2");
  home_sim_.go_offline();
  task.start();
  int ticks = 0;
  auto tick = [&] {
    ++ticks;
    ASSERT_TRUE(eventually([&] { return clock_.waiters() == 1; }));
    clock_.advance(1);
    ASSERT_TRUE(eventually([&] { return monitor.active + monitor.passive == ticks; }));
  };

  tick();
  EXPECT_EQ(task.state(), TASK_PASSIVE);
  home_sim_.go_online();
  struct Ping {
    bool ok;
    std::optional<double> wait;
  } pings[] = {{true, 3}, {false, 30}, {true, 3}, {true, 3}};
  for (const Ping& ping : pings) {
    if (!ping.ok)
      home_sim_.inject(sim::ROUTE_ONLINE, sim::Fault::answer(503, {}, std::nullopt, 2));  // the cloud and the server
    EXPECT_EQ(monitor.net_monitor().step(), ping.wait);
    tick();
  }
  EXPECT_EQ(monitor.active, 1);
  EXPECT_EQ(monitor.passive, 4);
  EXPECT_TRUE(home_sim_.requests_of(sim::ROUTE_UPLOAD).empty());

  EXPECT_EQ(monitor.net_monitor().step(), std::nullopt);
  EXPECT_EQ(task.state(), TASK_ACTIVE);
  tick();
  EXPECT_EQ(monitor.active, 2);
  EXPECT_EQ(home_sim_.read_file("/Docs/a.docx"), "a2");
  task.stop();
}

// During a back-off the pass waits: active ticks do not process the edit session, passive ones
// still observe it, and a held lock that falls due is renewed (while the file is open, or its last save
// is not uploaded yet).
TEST_F(MonitorTest, BackOffSkipsThePassButKeepsTheLock) {
  Monitor& monitor = make_monitor();
  std::shared_ptr<QuildoFile> a = session(ann_, "a.docx");
  set_open(a, true);
  monitor.tick_active();
  ASSERT_EQ(a->status(), "locked");
  const std::string token = a->lock_token;
  const double locked_at = clock_.time();

  home_sim_.inject(sim::ROUTE_UPLOAD, sim::Fault::answer(500));
  save(a, "a2");
  monitor.tick_active();
  ASSERT_FALSE(a->push_retry.wait(0));
  EXPECT_EQ(QuildoFileProbe::processing_counter(*a), 2);

  save(a, "a3");
  monitor.tick_passive();
  EXPECT_EQ(QuildoFileProbe::local_file_status(*a).mtime, static_cast<std::int64_t>(clock_.time()))
      << "passive ticks observe";
  save(a, "a4");
  monitor.tick_active();
  EXPECT_EQ(QuildoFileProbe::processing_counter(*a), 2) << "no pass during the back-off";
  EXPECT_LT(QuildoFileProbe::local_file_status(*a).mtime, static_cast<std::int64_t>(clock_.time()))
      << "nor an observation";

  // A long back-off, as after several failed passes.
  for (int i = 0; i < 7; ++i) a->push_retry.delay();
  struct Step {
    const char* what;
    double at;  // seconds after the lock
    bool open;
    std::size_t locks;
  } steps[] = {
      {"not due yet", 539, true, 1},
      {"due, closed with a save not uploaded yet: renewed with its token", 541, false, 2},
      {"open again, renewed a second ago: not renewed", 542, true, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    clock_.set(locked_at + step.at);
    set_open(a, step.open);
    monitor.tick_active();
    EXPECT_EQ(home_sim_.requests_of(sim::ROUTE_LOCK).size(), step.locks);
    EXPECT_EQ(QuildoFileProbe::processing_counter(*a), 2);
    EXPECT_FALSE(a->push_retry.wait(0));
  }
  ASSERT_TRUE(home_sim_.lock_of("/Docs/a.docx"));
  EXPECT_EQ(home_sim_.lock_of("/Docs/a.docx")->token, token);
  EXPECT_EQ(home_sim_.requests_of(sim::ROUTE_UPLOAD).size(), 1u);
  EXPECT_TRUE(monitor.net_monitor().online());
}

// One cloud that stays unreachable while the configured server answers does not keep the others
// offline: the process resumes, that cloud's connection errors count as failed passes, and its edit
// session is in the end given up and rescued.
TEST_F(MonitorTest, UnreachableCloudIsGivenUpWhileOthersWork) {
  Monitor& monitor = make_monitor();
  std::shared_ptr<QuildoFile> far = session(bob_, "far.docx");
  std::shared_ptr<QuildoFile> home = session(ann_, "home.docx");
  save(far, "far2");
  far_sim_.go_offline();

  monitor.tick_active();
  EXPECT_FALSE(monitor.net_monitor().online());
  EXPECT_EQ(QuildoFileProbe::processing_counter(*home), 0);
  recover();
  EXPECT_TRUE(monitor.is_unreachable(far_sim_.url()));

  save(home, "home2");
  int ticks = 0;
  while (registered(far) && ticks++ < 30) {
    clock_.advance(far->push_retry.wait(0) ? 1 : far->push_retry.sleep());
    monitor.tick_active();
  }
  EXPECT_FALSE(registered(far));
  EXPECT_FALSE(db().get_file(far->local_path, bob_));
  EXPECT_EQ(testing::read_file(home_ / "rescue" / "bob@127" / "Docs" / "far.docx"), "far2");
  EXPECT_EQ(home_sim_.read_file("/Docs/home.docx"), "home2");
  EXPECT_TRUE(logged("Max retries reached, giving up for file : /Docs/far.docx"));
  EXPECT_TRUE(monitor.net_monitor().online());
  EXPECT_EQ(events(), (std::vector<std::string>{"pause", "resume"})) << "no further outage";
}

// The mark on an unreachable cloud is only a shortcut: an outage of everything still pauses, and
// the mark goes once that cloud answers again.
TEST_F(MonitorTest, UnreachableCloudMarkYieldsToAGeneralOutageAndClears) {
  Monitor& monitor = make_monitor();
  std::shared_ptr<QuildoFile> far = session(bob_, "far.docx");
  save(far, "far2");
  far_sim_.go_offline();
  monitor.tick_active();
  recover();
  monitor.tick_active();
  ASSERT_EQ(far->push_retry.attempt(), 1) << "counted as a failed pass";

  home_sim_.go_offline();
  clock_.advance(far->push_retry.sleep());
  monitor.tick_active();
  EXPECT_FALSE(monitor.net_monitor().online()) << "the configured server does not answer either";
  EXPECT_EQ(far->push_retry.attempt(), 1);

  home_sim_.go_online();
  far_sim_.go_online();
  recover();
  EXPECT_FALSE(monitor.is_unreachable(far_sim_.url()));
  monitor.tick_active();
  EXPECT_EQ(far_sim_.read_file("/Docs/far.docx"), "far2");
  EXPECT_EQ(events(), (std::vector<std::string>{"pause", "resume", "pause", "resume"}));
}

// The network thread ends with the bus, before the tasks stop: no "resume" comes after that.
TEST_F(MonitorTest, BusStopEndsTheNetworkThread) {
  make_monitor(/*thread=*/true);
  std::shared_ptr<QuildoFile> a = session(ann_, "a.docx");
  save(a, "a2");
  home_sim_.go_offline();
  monitor_->tick_active();
  ASSERT_TRUE(eventually([&] { return clock_.waiters() == 1; })) << "waiting after a failed ping";
  bus_.publish("stop");
  EXPECT_EQ(clock_.waiters(), 0) << "the thread has ended";
  home_sim_.go_online();
  for (int i = 0; i < 3; ++i) monitor_->net_monitor().step();
  EXPECT_FALSE(monitor_->net_monitor().online());
  EXPECT_EQ(events(), std::vector<std::string>{"pause"});
}

// Destroying the monitor while its network thread waits on a cloud that never answers returns at
// once: the thread does not keep the process from ending.
TEST_F(MonitorTest, DestroyingTheMonitorDoesNotWaitForAStalledPing) {
  make_monitor(/*thread=*/true);
  std::shared_ptr<QuildoFile> a = session(ann_, "a.docx");
  save(a, "a2");
  home_sim_.go_offline();
  monitor_->tick_active();
  ASSERT_TRUE(eventually([&] { return clock_.waiters() == 1; })) << "the first ping failed at once";

  home_sim_.go_online();
  home_sim_.inject(sim::ROUTE_ONLINE, sim::Fault::stall(3600));
  clock_.advance(NetworkMonitor::OFFLINE_PING_INTERVAL);
  ASSERT_TRUE(eventually([&] {
    const std::vector<sim::RecordedRequest> pings = home_sim_.requests();
    return !pings.empty() && pings.back().route == sim::ROUTE_ONLINE && pings.back().outcome == "pending";
  }));
  const auto before = std::chrono::steady_clock::now();
  monitor_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  home_sim_.release_stalls();
  EXPECT_TRUE(eventually([&] { return logged("Failed ping"); }));
  EXPECT_EQ(events(), std::vector<std::string>{"pause"});
}

}  // namespace
}  // namespace quildo
