// SPDX-License-Identifier: Apache-2.0
#include "core/task.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace quildo {
namespace {

using namespace std::chrono_literals;

// Polls `pred` for up to five seconds of real time (a worker thread has to run).
bool eventually(const std::function<bool()>& pred) { return testing::eventually(pred, 5); }

using testing::LogCapture;

// One call to tick as the handler saw it: the state name, the timeout flag, the manual clock's
// time and the calling thread's name.
struct Tick {
  std::string state;
  bool flag;
  double time;
  std::string thread_name;
};

// Records every tick and transition; hooks let a test raise or block from inside them.
class RecordingHandler : public TaskHandler {
 public:
  RecordingHandler(Bus& bus, Clock& clock) : TaskHandler(bus), clock_(clock) {}

  std::function<void(std::size_t index)> on_tick;
  std::function<bool(std::string_view, std::string_view)> on_transition;

  void tick(std::string_view state, bool timeout) override {
    // Sixteen bytes hold a 15-character thread name plus its terminator, which is why the
    // long-name test expects only the first 15 characters.
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    std::size_t index;
    {
      // The record is made under the handler's own mutex, but on_tick runs after it is released,
      // so a hook that blocks never stops the test thread from reading ticks().
      std::lock_guard<std::mutex> guard(mutex_);
      index = ticks_.size();
      ticks_.push_back(Tick{std::string(state), timeout, clock_.monotonic(), name});
    }
    if (on_tick) on_tick(index);
  }
  void tick_active() override {}
  bool transition(std::string_view state, std::string_view next_state) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      transitions_.push_back(std::string(state) + ">" + std::string(next_state));
    }
    // The answer is the wake request: true makes the task wake its worker at once.
    return on_transition ? on_transition(state, next_state) : false;
  }

  std::vector<Tick> ticks() {
    std::lock_guard<std::mutex> guard(mutex_);
    return ticks_;
  }
  std::vector<std::string> transitions() {
    std::lock_guard<std::mutex> guard(mutex_);
    return transitions_;
  }
  // Polls in real time, because the worker thread must run; the manual clock never advances by
  // itself.
  bool wait_ticks(std::size_t n) {
    return eventually([&] { return ticks().size() >= n; });
  }

 private:
  Clock& clock_;
  std::mutex mutex_;  // guards ticks_ and transitions_
  std::vector<Tick> ticks_;
  std::vector<std::string> transitions_;
};

// Returns once the worker waits between cycles: it holds the task's lock at every other time.
void settle(BackgroundTask& task) { (void)task.state(); }

class TaskTest : public ::testing::Test {
 protected:
  LogCapture logs;
  ManualClock clock;
  // Declared after clock so it is initialised from it; every expected tick time below is an offset
  // from this value.
  const double t0 = clock.monotonic();
  Bus bus;
  RecordingHandler handler{bus, clock};

  // One message per wait the worker begins, so the sequence shows how long each wait was meant to
  // last.
  std::vector<std::string> waits() { return logs.messages("Scheduling next"); }
};

static_assert(!std::is_base_of_v<std::exception, TaskRetry>, "a handler's std::exception catch must let it pass");
static_assert(!std::is_base_of_v<std::exception, TaskExit>, "a handler's std::exception catch must let it pass");

TEST_F(TaskTest, PeriodicTicksKeepTheBeatAndGracefulDoesNotShiftIt) {
  BackgroundTask task(bus, handler, periodic(1, 1), {}, "BEAT", clock);
  task.start();
  EXPECT_EQ(task.state(), TASK_ACTIVE);
  // A zero timeout returns at once, false because the state is active.
  EXPECT_FALSE(task.join(0));  // a running task is not void
  for (std::size_t i = 1; i <= 3; ++i) {
    clock.advance(1);
    ASSERT_TRUE(handler.wait_ticks(i));
    // Makes sure the next clock.advance falls inside the wait the worker has just begun, not
    // before it starts.
    settle(task);
  }
  // Trace: ticks at 1, 2 and 3; graceful at 3.5 gives an early tick with flag false, and the next
  // wait is 3 + 1 - 3.5 = 0.5, so the beat stays at 4.
  clock.advance(0.5);
  task.graceful();
  ASSERT_TRUE(handler.wait_ticks(4));
  settle(task);
  clock.advance(0.5);
  ASSERT_TRUE(handler.wait_ticks(5));
  settle(task);
  // Stop wakes the worker for one last tick in "shutdown" with flag false, the sixth entry below.
  task.stop();
  EXPECT_EQ(task.state(), TASK_VOID);

  const std::vector<Tick> ticks = handler.ticks();
  ASSERT_EQ(ticks.size(), 6u);
  const struct {
    const char* state;
    bool flag;
    double at;
  } expected[] = {{"active", true, 1},    {"active", true, 2}, {"active", true, 3},
                  {"active", false, 3.5}, {"active", true, 4}, {"shutdown", false, 4}};
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ticks[i].state, expected[i].state);
    EXPECT_EQ(ticks[i].flag, expected[i].flag);
    EXPECT_EQ(ticks[i].time, t0 + expected[i].at);
    EXPECT_EQ(ticks[i].thread_name, "BEAT");
  }
  // After the early wake, only the rest of the period is waited.
  EXPECT_EQ(waits(), (std::vector<std::string>{
                         "Scheduling next BEAT tick after 1 seconds", "Scheduling next BEAT tick after 1 seconds",
                         "Scheduling next BEAT tick after 1 seconds", "Scheduling next BEAT tick after 1 seconds",
                         "Scheduling next BEAT tick after 0.5 seconds", "Scheduling next BEAT tick after 1 seconds"}));
  EXPECT_EQ(logs.messages("Started"), std::vector<std::string>{"Started BEAT task"});
  EXPECT_EQ(logs.messages("Stopped"), std::vector<std::string>{"Stopped BEAT task"});
}

TEST_F(TaskTest, RetriesFollowTheRetryScheduleUntilANormalReturn) {
  handler.on_tick = [](std::size_t index) {
    // Indexes 0 to 2 throw, so the first three ticks are retries and the fourth returns normally.
    if (index < 3) throw TaskRetry("network outage");
  };
  BackgroundTask task(bus, handler, periodic(10, 10), incremental(1, 1), "RETRY", clock);
  task.start();
  // Trace: delay 10, then retry waits incremental(1, 1) of attempts 1, 2, 3 give 1, 2, 3, then the
  // normal period of 10; the ticks land at 10, 11, 13, 16 and 26.
  for (double step : {10.0, 1.0, 2.0, 3.0, 10.0}) {
    const std::size_t before = handler.ticks().size();
    clock.advance(step);
    ASSERT_TRUE(handler.wait_ticks(before + 1));
    settle(task);
  }
  task.stop();

  const std::vector<Tick> ticks = handler.ticks();
  ASSERT_EQ(ticks.size(), 6u);
  // Every wait ran to its end, so all five flags are set; the sixth tick is the shutdown one.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(ticks[i].flag) << i;
  EXPECT_EQ(ticks[4].time, t0 + 26);
  const std::vector<std::string> expected_waits = {
      "Scheduling next RETRY tick after 10 seconds", "Scheduling next RETRY tick after 1 seconds",
      "Scheduling next RETRY tick after 2 seconds",  "Scheduling next RETRY tick after 3 seconds",
      "Scheduling next RETRY tick after 10 seconds", "Scheduling next RETRY tick after 10 seconds"};
  EXPECT_EQ(waits(), expected_waits);
  // One message per thrown TaskRetry, three in all.
  EXPECT_EQ(logs.messages("Retrying"), std::vector<std::string>(3, "Retrying RETRY tick because of network outage"));
  for (const LogCapture::Record& r : logs.records()) {
    if (r.message.rfind("Retrying", 0) == 0 || r.message.rfind("Scheduling", 0) == 0) {
      EXPECT_EQ(r.level, log::LEVEL_DEBUG) << r.message;
    }
  }
}

TEST_F(TaskTest, AnEarlyWakeWhileRetryingTicksAtOnceWithTheFlagSet) {
  struct Case {
    const char* name;
    std::function<void(BackgroundTask&)> wake;
  };
  const Case cases[] = {
      {"graceful", [](BackgroundTask& t) { t.graceful(); }},
      {"transition",
       [](BackgroundTask& t) {
         t.pause();
         t.resume();  // passive > active answers true
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh handler for each case, while the bus and clock are shared, so each case takes its
    // start time from the clock as it stands.
    RecordingHandler h(bus, clock);
    h.on_tick = [](std::size_t index) {
      if (index == 0) throw TaskRetry("outage");
    };
    // True only for passive>active, which makes the resume in the second case wake the worker.
    h.on_transition = [](std::string_view from, std::string_view to) { return from == "passive" && to == "active"; };
    const double start = clock.monotonic();
    BackgroundTask task(bus, h, periodic(10, 10), periodic(100, 100), "WAKE", clock);
    task.start();
    clock.advance(10);
    ASSERT_TRUE(h.wait_ticks(1));
    settle(task);
    c.wake(task);
    ASSERT_TRUE(h.wait_ticks(2));
    settle(task);
    const std::vector<Tick> ticks = h.ticks();
    EXPECT_EQ(ticks[1].state, "active");
    // The wake came early, but attempt was above 1 after the retry, so the flag is still set; the
    // clock never moved, hence time start + 10.
    EXPECT_TRUE(ticks[1].flag);
    EXPECT_EQ(ticks[1].time, start + 10);
    // Back on the normal period, counted from now: a retry wait is not one to keep the beat of.
    EXPECT_EQ(waits().back(), "Scheduling next WAKE tick after 10 seconds");
    task.stop();
  }
}

TEST_F(TaskTest, StopFromAnotherThreadWaitsForTheTickThenGivesOneLastTick) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  handler.on_tick = [&](std::size_t index) {
    if (index == 0) {
      // Signals the test, then blocks inside the tick while the worker holds the task's lock.
      entered.set_value();
      released.wait();
    }
  };
  const std::string name = "A_VERY_LONG_TASK_NAME";
  BackgroundTask task(bus, handler, periodic(1, 1), {}, name, clock);
  task.start();
  clock.advance(1);
  entered.get_future().wait();

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    task.stop();
    stopped = true;
  });
  // A short real-time pause gives the stopper a chance to get past the lock if it were free.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(stopped.load());  // the tick holds the task's lock
  release.set_value();
  stopper.join();

  EXPECT_EQ(task.state(), TASK_VOID);
  const std::vector<Tick> ticks = handler.ticks();
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_EQ(ticks[0].state, "active");
  EXPECT_TRUE(ticks[0].flag);
  EXPECT_EQ(ticks[1].state, "shutdown");
  EXPECT_FALSE(ticks[1].flag);
  // The operating system keeps only the first 15 characters of the name.
  EXPECT_EQ(ticks[1].thread_name, name.substr(0, 15));
  EXPECT_EQ(handler.transitions(),
            (std::vector<std::string>{"void>startup", "startup>active", "active>shutdown", "shutdown>void"}));
}

TEST_F(TaskTest, TaskExitAtTheFirstTickStopsTheTaskForGood) {
  handler.on_tick = [](std::size_t) { throw TaskExit("SSL is disabled"); };
  // A delay of 0 ticks at once after start.
  BackgroundTask task(bus, handler, periodic(60, 0), {}, "CERT", clock);
  task.start();
  // join() with no timeout returns once the worker has posted its farewell and the state is
  // "void".
  ASSERT_TRUE(task.join());
  EXPECT_EQ(task.state(), TASK_VOID);
  const std::vector<Tick> ticks = handler.ticks();
  ASSERT_EQ(ticks.size(), 1u);
  // A zero wait still ends by timeout, so the flag is set.
  EXPECT_TRUE(ticks[0].flag);
  EXPECT_EQ(ticks[0].time, t0);

  std::vector<std::string> lines;
  for (const LogCapture::Record& r : logs.records()) {
    // Only records tagged with the bus's context; the leading number is each record's level as
    // logged.
    if (r.ctx == "ENGINE ") lines.push_back(std::to_string(r.level) + " " + r.message);
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{"20 Started CERT task", "10 Scheduling next CERT tick after 0 seconds",
                                      "20 Stopping CERT tick because of SSL is disabled", "20 Stopped CERT task"}));
  // Stopped until started again.
  task.start();
  EXPECT_TRUE(handler.wait_ticks(2));
  // on_tick throws on every call, so the second tick stops the task again and join returns true.
  EXPECT_TRUE(task.join());
}

TEST_F(TaskTest, ErrorsInTicksAndTransitionsAreLoggedAndTheTaskGoesOn) {
  handler.on_tick = [](std::size_t index) {
    if (index == 0) throw std::runtime_error("disk on fire");
  };
  handler.on_transition = [](std::string_view, std::string_view to) -> bool {
    // Thrown on startup>active, which the worker posts once it is ready.
    if (to == "active") throw std::logic_error("bad transition");
    return false;
  };
  BackgroundTask task(bus, handler, periodic(5, 1), periodic(99), "FAULTY", clock);
  task.start();
  EXPECT_EQ(task.state(), TASK_ACTIVE);  // the failed transition still happened
  clock.advance(1);
  ASSERT_TRUE(handler.wait_ticks(1));
  // The tick error left the tick's result normal, so the next wait is schedule(1) = 5, not 99.
  settle(task);
  clock.advance(5);  // the normal period follows, not the retry schedule
  ASSERT_TRUE(handler.wait_ticks(2));
  task.stop();

  int tick_errors = 0;
  int transition_errors = 0;
  for (const LogCapture::Record& r : logs.records()) {
    if (r.message == "Encountered error in FAULTY tick callback") {
      ++tick_errors;
      EXPECT_EQ(r.level, log::LEVEL_ERROR);
      EXPECT_NE(r.traceback.find("disk on fire"), std::string::npos) << r.traceback;
    } else if (r.message == "Encountered error in FAULTY state transition callback") {
      ++transition_errors;
      EXPECT_EQ(r.level, log::LEVEL_ERROR);
      EXPECT_NE(r.traceback.find("bad transition"), std::string::npos) << r.traceback;
    }
  }
  // One tick error from index 0; the transition throws only on entering "active", which happens
  // once.
  EXPECT_EQ(tick_errors, 1);
  EXPECT_EQ(transition_errors, 1);
  // The same lines reach error.log with the bus's tag.
  const std::string text = testing::read_file(logs.folder() / "error.log");
  EXPECT_NE(text.find("ENGINE  Encountered error in FAULTY tick callback\n"), std::string::npos) << text;
}

// An error outside the tick (here the schedule, after the first tick) ends neither the task nor the
// process: it is logged and the next tick comes a second later.
TEST_F(TaskTest, ErrorsOutsideTheTickAreLoggedAndTheTaskGoesOn) {
  std::atomic<int> calls{0};
  const Schedule flaky = [&calls](int attempt) -> double {
    // The first call is schedule(0) for the delay; the second is schedule(1) after the first tick,
    // so it throws outside the tick.
    if (++calls == 2) throw std::runtime_error("schedule broke");
    return attempt == 0 ? 1 : 5;
  };
  BackgroundTask task(bus, handler, flaky, {}, "FLAKY", clock);
  task.start();
  clock.advance(1);
  ASSERT_TRUE(handler.wait_ticks(1));
  settle(task);
  // One second, not five: after an error outside the tick the worker falls back to a one-second
  // wait.
  clock.advance(1);
  ASSERT_TRUE(handler.wait_ticks(2));
  task.stop();
  bool logged = false;
  for (const LogCapture::Record& r : logs.records()) {
    // Looks for the log line naming the failed thread; its traceback must carry the thrown
    // message.
    if (r.message.find("Thread FLAKY failed") == std::string::npos) continue;
    logged = true;
    EXPECT_EQ(r.level, log::LEVEL_ERROR);
    EXPECT_NE(r.traceback.find("schedule broke"), std::string::npos) << r.traceback;
  }
  EXPECT_TRUE(logged);
}

TEST_F(TaskTest, PauseAndResumeOnlyActOnARunningTask) {
  BackgroundTask task(bus, handler, periodic(1, 1), {}, "PAUSE", clock);
  // On an idle task pause, resume and stop change nothing and call no transition.
  task.pause();
  task.resume();
  task.stop();
  EXPECT_EQ(task.state(), TASK_VOID);
  EXPECT_TRUE(handler.transitions().empty());

  // A pause posted while the task is still starting up is ignored too.
  handler.on_transition = [&](std::string_view from, std::string_view) {
    if (from == "startup") task.pause();
    return false;
  };
  task.start();
  EXPECT_EQ(task.state(), TASK_ACTIVE);
  // Cleared so that later transitions out of startup do not pause again.
  handler.on_transition = nullptr;

  task.pause();
  EXPECT_EQ(task.state(), TASK_PASSIVE);
  clock.advance(1);
  // A paused task still ticks, with the state "passive".
  ASSERT_TRUE(handler.wait_ticks(1));
  settle(task);
  task.resume();
  EXPECT_EQ(task.state(), TASK_ACTIVE);
  task.pause();
  // Stop from "passive" goes through "shutdown" to "void", the last two transitions below.
  task.stop();
  EXPECT_EQ(handler.ticks()[0].state, "passive");
  EXPECT_EQ(handler.transitions(),
            (std::vector<std::string>{"void>startup", "startup>active", "active>passive", "passive>active",
                                      "active>passive", "passive>shutdown", "shutdown>void"}));
}

TEST_F(TaskTest, FollowsTheBus) {
  BackgroundTask task(bus, handler, periodic(1, 1), {}, "BUS", clock);
  task.subscribe();
  // Subscribing again registers nothing twice: "Started" is logged once below.
  task.subscribe();  // harmless
  bus.start();
  EXPECT_EQ(task.state(), TASK_ACTIVE);
  bus.publish("pause");
  EXPECT_EQ(task.state(), TASK_PASSIVE);
  bus.publish("resume");
  EXPECT_EQ(task.state(), TASK_ACTIVE);
  bus.graceful();
  ASSERT_TRUE(handler.wait_ticks(1));
  // Graceful wakes the worker early, so the flag is false.
  EXPECT_FALSE(handler.ticks()[0].flag);
  bus.exit();
  bus.block();
  // After exit, the task has stopped and left "shutdown" for "void".
  EXPECT_EQ(task.state(), TASK_VOID);
  EXPECT_EQ(logs.messages("Started").size(), 1u);
}

TEST_F(TaskTest, ADestroyedTaskStopsAndLeavesTheBus) {
  {
    BackgroundTask task(bus, handler, periodic(1, 1), {}, "SCOPED", clock);
    task.subscribe();
    bus.start();
    clock.advance(1);
    ASSERT_TRUE(handler.wait_ticks(1));
  }
  const std::vector<Tick> ticks = handler.ticks();
  // The destructor stopped the task, which gave the worker one last tick with the flag false.
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_FALSE(ticks[1].flag);
  bus.exit();  // publishes to no dead task
}

TEST(TaskHandler, DefaultTickDispatchesOnStateAndTimeout) {
  struct Counting : TaskHandler {
    using TaskHandler::TaskHandler;
    int active = 0;
    int passive = 0;
    void tick_active() override { ++active; }
    void tick_passive() override { ++passive; }
  };
  const struct {
    std::string_view state;
    bool timeout;
    int active;
    int passive;
  } cases[] = {{TASK_ACTIVE, true, 1, 0},   {TASK_PASSIVE, true, 0, 1},  {TASK_ACTIVE, false, 0, 0},
               {TASK_PASSIVE, false, 0, 0}, {TASK_SHUTDOWN, true, 0, 0}, {TASK_STARTUP, true, 0, 0}};
  Bus bus;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + (c.timeout ? " timeout" : " woken"));
    Counting h(bus);
    h.tick(c.state, c.timeout);
    EXPECT_EQ(h.active, c.active);
    EXPECT_EQ(h.passive, c.passive);
    // The default transition never asks for a wake.
    EXPECT_FALSE(h.transition(TASK_PASSIVE, TASK_ACTIVE));
  }
}

TEST(Schedules, ValuesAndCaps) {
  struct Case {
    const char* name;
    Schedule schedule;
    int attempt;
    double low;   // inclusive
    double high;  // exclusive; equal to low for an exact value
  };
  // Worked values: incremental() attempt 3 is 0 + 2 * 1 = 2; exponential(1800, ...) attempt 5 is
  // 1800 * 2^4 = 28800, so any jitter is cut off by the cap.
  const Case cases[] = {
      {"periodic()", periodic(), 0, 0, 0},
      {"periodic(5, 2)", periodic(5, 2), 0, 2, 2},
      {"periodic(5, 2)", periodic(5, 2), 1, 5, 5},
      {"periodic(5, 2)", periodic(5, 2), 9, 5, 5},
      {"periodic(5, 2, 1)", periodic(5, 2, 1), 0, 2, 3},
      {"periodic(5, 2, 1)", periodic(5, 2, 1), 1, 5, 6},
      {"incremental()", incremental(), 0, 0, 0},
      {"incremental()", incremental(), 1, 0, 0},
      {"incremental()", incremental(), 3, 2, 2},
      {"incremental(10, 5, 22)", incremental(10, 5, 22), 2, 15, 15},
      {"incremental(10, 5, 22)", incremental(10, 5, 22), 3, 20, 20},
      {"incremental(10, 5, 22)", incremental(10, 5, 22), 4, 22, 22},
      {"incremental(10, 5, 22, 4)", incremental(10, 5, 22, 4), 2, 15, 19},
      {"incremental(10, 5, 22, 4)", incremental(10, 5, 22, 4), 4, 22, 22},
      {"exponential()", exponential(), 0, 1, 1},
      {"exponential()", exponential(), 1, 1, 1},
      {"exponential()", exponential(), 4, 8, 8},
      {"exponential(1800, 28800, 600)", exponential(1800, 28800, 600), 1, 1800, 2400},
      {"exponential(1800, 28800, 600)", exponential(1800, 28800, 600), 2, 3600, 4200},
      {"exponential(1800, 28800, 600)", exponential(1800, 28800, 600), 3, 7200, 7800},
      {"exponential(1800, 28800, 600)", exponential(1800, 28800, 600), 4, 14400, 15000},
      {"exponential(1800, 28800, 600)", exponential(1800, 28800, 600), 5, 28800, 28800},
      {"exponential(1800, 28800, 600)", exponential(1800, 28800, 600), 5000, 28800, 28800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " attempt " + std::to_string(c.attempt));
    std::set<double> seen;
    // 200 draws per case, each checked against the range.
    for (int i = 0; i < 200; ++i) {
      const double v = c.schedule(c.attempt);
      if (c.low == c.high) {
        ASSERT_EQ(v, c.low);
      } else {
        ASSERT_GE(v, c.low);
        ASSERT_LT(v, c.high);
      }
      seen.insert(v);
    }
    // The jitter is drawn afresh at every call.
    if (c.low != c.high) {
      // More than 100 distinct values out of 200 shows the jitter is drawn again at each call, not
      // fixed once.
      EXPECT_GT(seen.size(), 100u);
    }
  }
}

}  // namespace
}  // namespace quildo
