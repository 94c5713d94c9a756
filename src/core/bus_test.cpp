// SPDX-License-Identifier: Apache-2.0
#include "core/bus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "support/test_support.hpp"

namespace quildo {
namespace {

using namespace std::chrono_literals;

// Records the channel calls in order; safe from any thread.
class Journal {
 public:
  // Appends under the lock, so subscribers that run on the quitter thread and on the main thread
  // never push into the vector at the same time.
  void add(std::string entry) {
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy taken under the lock, so the test compares a snapshot while another thread may
  // still be adding.
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;  // guards entries_
  std::vector<std::string> entries_;
};

// Distinct addresses used as owners, one element per subscriber of a case. Sharing one address on
// one channel would replace the earlier subscription instead of adding a second. The largest case
// below uses four of the eight.
int owner_ids[8];

// Each case subscribes in the listed order and expects the journal in ascending priority. For
// example, priorities 80, 10, 50 and 75 run as 10, 50, 75, 80, and equal priorities 50, 50 keep
// their subscription order a, b.
TEST(Bus, CallsSubscribersInAscendingPriority) {
  struct Sub {
    const char* name;
    int priority;
  };
  const struct {
    const char* what;
    std::vector<Sub> subs;
    std::vector<std::string> order;
  } cases[] = {
      {"by priority", {{"tray", 80}, {"first", 10}, {"task", 50}, {"server", 75}}, {"first", "task", "server", "tray"}},
      {"equal priorities keep their order", {{"a", 50}, {"b", 50}, {"c", 40}}, {"c", "a", "b"}},
      {"negative priority", {{"late", 100}, {"early", -5}}, {"early", "late"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bus bus;
    Journal journal;
    // Each subscriber gets its own owner address, &owner_ids[i], so every entry adds a
    // subscription rather than replacing one.
    for (std::size_t i = 0; i < c.subs.size(); ++i) {
      // The name is copied into the lambda because this loop variable is gone before graceful()
      // runs the callbacks.
      const std::string name = c.subs[i].name;
      bus.subscribe(
          "graceful", &owner_ids[i], [&journal, name] { journal.add(name); }, c.subs[i].priority);
    }
    bus.graceful();
    EXPECT_EQ(journal.entries(), c.order);
  }
}

// Re-subscribing owner a to "pause" at 70 replaces its priority-50 entry. That puts b (60) first,
// and a runs only once per publish.
TEST(Bus, SubscribingTwiceReplacesAndUnsubscribeRemoves) {
  Bus bus;
  Journal journal;
  int a = 0;
  int b = 0;
  bus.subscribe("pause", &a, [&] { journal.add("a"); });
  bus.subscribe(
      "pause", &b, [&] { journal.add("b"); }, 60);
  bus.subscribe(
      "pause", &a, [&] { journal.add("a"); }, 70);  // same owner and channel again
  bus.subscribe("resume", &a, [&] { journal.add("a resumed"); });
  bus.publish("pause");
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"b", "a"}));

  // Removes only the (pause, &a) pair. The "resume" subscription of the same owner and b's "pause"
  // subscription remain.
  bus.unsubscribe("pause", &a);
  bus.publish("pause");
  bus.publish("resume");  // the other channel of the same owner stays
  // A channel with no subscribers calls nothing and raises nothing; an exception here would fail
  // the test.
  bus.publish("nobody listens");
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"b", "a", "b", "a resumed"}));
}

// The priority-20 subscriber raises; a (10) and c (30) still run, and only then does graceful()
// raise BusError carrying the thrown message.
TEST(Bus, AFailingSubscriberIsLoggedAndTheOthersStillRun) {
  testing::TempDir dir;
  // The bus logs the failed subscriber to error.log, so the log needs a folder before publishing.
  log::init(dir.path(), log::LEVEL_DEBUG, /*capture_stderr=*/false);
  Bus bus;
  Journal journal;
  int a = 0;
  int b = 0;
  int c = 0;
  bus.subscribe(
      "graceful", &a, [&] { journal.add("a"); }, 10);
  bus.subscribe(
      "graceful", &b, [] { throw std::runtime_error("listener broke"); }, 20);
  bus.subscribe(
      "graceful", &c, [&] { journal.add("c"); }, 30);
  try {
    bus.graceful();
    ADD_FAILURE() << "no BusError";
  } catch (const BusError& e) {
    EXPECT_NE(std::string(e.what()).find("listener broke"), std::string::npos) << e.what();
  }
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"a", "c"}));
  // Dropping the log state before reading means the file is read after the bus has finished
  // writing to it.
  log::shutdown();
  const std::string text = testing::read_file(dir / "error.log");
  EXPECT_NE(text.find("ENGINE  Error in 'graceful' listener\n"), std::string::npos) << text;
  EXPECT_NE(text.find("listener broke"), std::string::npos) << text;
}

// With the INFO threshold the DEBUG record is dropped. The traceback record must start with its
// level name, and the exception message must follow it.
TEST(Bus, LogWritesToTheErrorLogWithTheBusTag) {
  testing::TempDir dir;
  log::init(dir.path(), log::LEVEL_INFO, /*capture_stderr=*/false);
  Bus bus;
  bus.log("plain info");
  bus.log("hidden debug", log::LEVEL_DEBUG);
  // The throw and catch make a current exception exist while log() runs with traceback, which
  // current_traceback needs to produce anything.
  try {
    throw std::runtime_error("the cause");
  } catch (...) {
    bus.log("with traceback", log::LEVEL_ERROR, true);
  }
  log::shutdown();
  // With the log state reset, this call must neither write nor throw.
  bus.log("after shutdown");  // writes nothing, raises nothing
  const std::string text = testing::read_file(dir / "error.log");
  EXPECT_NE(text.find("ENGINE  plain info\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden debug"), std::string::npos) << text;
  const std::size_t at = text.find("ENGINE  with traceback\n");
  ASSERT_NE(at, std::string::npos) << text;
  // The nearest "ERROR" before the record must start its line. If the record is the file's first
  // line, rfind('\n') gives npos, and npos + 1 wraps to 0.
  EXPECT_EQ(text.rfind("ERROR", at), text.rfind('\n', at) + 1) << text;
  EXPECT_NE(text.find("the cause", at), std::string::npos) << text;
}

// start() is called twice and exit() twice from another thread; the journal must show each channel
// exactly once.
TEST(Bus, ExitFromAnotherThreadStopsOnceAndReleasesBlock) {
  Bus bus;
  Journal journal;
  int owner = 0;
  for (const char* channel : {"start", "stop", "exit"}) {
    bus.subscribe(channel, &owner, [&journal, channel] { journal.add(channel); });
  }
  bus.start();
  bus.start();  // a started bus does not start again
  std::thread quitter([&] {
    bus.exit();
    bus.exit();
  });
  // block() waits until the quitter thread's first exit() has marked the bus exited.
  bus.block();
  quitter.join();
  EXPECT_TRUE(bus.exited());
  // Once exited, a further exit() publishes nothing and block() returns at once.
  bus.exit();
  bus.block();  // returns at once
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"start", "stop", "exit"}));
}

// The task (50) starts, the server (75) raises, and the tray (80) is never called. The bus then
// publishes "stop", where the task stops, and "exit".
TEST(Bus, AFailedStartStopsWhatStartedAndRaises) {
  Bus bus;
  Journal journal;
  int task = 0;
  int server = 0;
  int tray = 0;
  bus.subscribe("start", &task, [&] { journal.add("task started"); });
  bus.subscribe("stop", &task, [&] { journal.add("task stopped"); });
  bus.subscribe(
      "start", &server, [] { throw std::runtime_error("port taken"); }, 75);
  bus.subscribe(
      "start", &tray, [&] { journal.add("tray loop"); }, 80);
  bus.subscribe("exit", &tray, [&] { journal.add("exit"); });
  // start() raises the server's own runtime_error again, not a BusError.
  EXPECT_THROW(bus.start(), std::runtime_error);
  // The failed start has already exited the bus, so block() returns immediately.
  bus.block();
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"task started", "task stopped", "exit"}));
}

// An exit while the bus is still starting ends the process with code 0 once stop and exit have
// been published; nothing after it runs.
class BusDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the death-test child by re-executing the test binary, which gtest
  // advises when the statement creates threads, as the quitter below does.
  BusDeathTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// exit() runs inside a start subscriber while the bus is starting. The process must end with code
// 0 right after "stop" and "exit". The matcher expects exactly those two lines, so the priority-90
// subscriber and the code after start() must never print, and std::exit(3) is never reached.
TEST_F(BusDeathTest, ExitFromInsideAStartSubscriberEndsTheProcess) {
  EXPECT_EXIT(
      {
        Bus bus;
        int owner = 0;
        int late = 0;
        bus.subscribe("start", &owner, [&] { bus.exit(); });
        bus.subscribe(
            "start", &late, [] { std::fputs("late start\n", stderr); }, 90);
        bus.subscribe("stop", &owner, [] { std::fputs("stop published\n", stderr); });
        bus.subscribe("exit", &owner, [] { std::fputs("exit published\n", stderr); });
        bus.start();
        std::fputs("start returned\n", stderr);
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "^stop published\nexit published\n$");
}

// The start subscriber loops forever. A second thread waits until the loop has begun and then
// calls exit(), which must end the whole process with code 0.
TEST_F(BusDeathTest, ExitFromAnotherThreadWhileAStartSubscriberNeverReturns) {
  EXPECT_EXIT(
      {
        Bus bus;
        int owner = 0;
        std::atomic<bool> looping{false};
        // Like a tray's message loop: the start never returns.
        bus.subscribe(
            "start", &owner,
            [&] {
              std::fputs("loop running\n", stderr);
              // Set after the print, so "loop running" is on stderr before the quitter can publish
              // "stop".
              looping = true;
              while (true) std::this_thread::sleep_for(1s);
            },
            80);
        bus.subscribe("stop", &owner, [] { std::fputs("stop published\n", stderr); });
        bus.subscribe("exit", &owner, [] { std::fputs("exit published\n", stderr); });
        std::thread quitter([&] {
          while (!looping) std::this_thread::sleep_for(1ms);
          // The main thread is still inside the start subscriber, so the bus is in its starting
          // state when this exit arrives.
          bus.exit();
        });
        quitter.detach();
        bus.start();
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "^loop running\nstop published\nexit published\n$");
}

}  // namespace
}  // namespace quildo
