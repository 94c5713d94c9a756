// SPDX-License-Identifier: Apache-2.0
#include "desktop/systray_plugin.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/bus.hpp"
#include "core/clock.hpp"
#include "desktop/tray.hpp"

namespace quildo {
namespace {

class RecordingTray : public Systray {
 public:
  explicit RecordingTray(std::vector<std::string>& calls) : calls_(calls) {}
  void start() override { calls_.push_back("tray start"); }
  void stop() override { calls_.push_back("tray stop"); }
  void show_popup(const std::string&, const std::string&) override {}

 private:
  std::vector<std::string>& calls_;
};

TEST(SystrayPlugin, TheTrayStartsAfterEveryOtherStartListener) {
  Bus bus;
  std::vector<std::string> calls;
  RecordingTray tray(calls);
  SystrayPlugin plugin(bus, tray);
  // Subscribed first, so only the priority can put it last.
  plugin.subscribe();
  int owners[3];
  bus.subscribe("start", &owners[0], [&] { calls.push_back("task start"); });
  bus.subscribe(
      "start", &owners[1], [&] { calls.push_back("listener start"); }, 75);
  bus.subscribe(
      "start", &owners[2], [&] { calls.push_back("late start"); }, 79);
  bus.start();
  EXPECT_EQ(calls, (std::vector<std::string>{"task start", "listener start", "late start", "tray start"}));
  bus.exit();
  EXPECT_EQ(calls.back(), "tray stop");

  // Once unsubscribed (or destroyed) the plug-in is not called.
  Bus second;
  SystrayPlugin again(second, tray);
  again.subscribe();
  again.unsubscribe();
  calls.clear();
  second.start();
  second.exit();
  EXPECT_TRUE(calls.empty());
}

// A tray whose start, like the Windows message loop, keeps running until the process ends.
class LoopingTray : public Systray {
 public:
  explicit LoopingTray(std::function<void()> in_loop) : in_loop_(std::move(in_loop)) {}
  void start() override {
    if (in_loop_) in_loop_();
    std::unique_lock<std::mutex> lock(loop_mutex_);
    loop_cv_.wait(lock, [] { return false; });
  }
  void show_popup(const std::string&, const std::string&) override {}

 private:
  std::function<void()> in_loop_;
  std::mutex loop_mutex_;
  std::condition_variable loop_cv_;
};

// The bus's start never returns while the tray runs its loop, and an exit (the tray's own Quit, or
// terminate on a request thread) stops every plug-in and ends the process with status 0.
void run_until_exit(bool exit_from_the_loop) {
  Bus bus;
  std::jthread request_thread;
  LoopingTray tray([&] {
    if (exit_from_the_loop) {
      bus.exit();
    } else {
      request_thread = std::jthread([&] { bus.exit(); });
    }
  });
  SystrayPlugin plugin(bus, tray);
  plugin.subscribe();
  int owner = 0;
  bus.subscribe("stop", &owner, [] { std::fputs("stopped\n", stderr); });
  bus.subscribe("exit", &owner, [] { std::fputs("exited\n", stderr); });
  bus.start();
  std::fputs("start returned\n", stderr);
  std::abort();
}

TEST(SystrayPluginDeathTest, TheBusExitEndsTheProcessWhileTheTrayLoopRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool from_loop : {true, false}) {
    SCOPED_TRACE(from_loop ? "Quit inside the loop" : "exit from a request thread");
    EXPECT_EXIT(run_until_exit(from_loop), ::testing::ExitedWithCode(0), "stopped\nexited\n");
  }
}

TEST(StartedEvent, AnEarlyPopUpWaitsForTheStartOnTheClock) {
  ManualClock clock;
  StartedEvent started(clock);
  EXPECT_FALSE(started.wait(0));

  // Not started within the wait: the waiter gives up once the clock has moved past it.
  bool result = true;
  std::thread waiter([&] { result = started.wait(5); });
  while (clock.waiters() == 0) std::this_thread::yield();
  clock.advance(4.9);
  clock.advance(0.2);
  waiter.join();
  EXPECT_FALSE(result);

  // Started while a pop-up waits: it goes on at once, without the clock moving.
  result = false;
  std::thread second([&] { result = started.wait(5); });
  while (clock.waiters() == 0) std::this_thread::yield();
  started.set();
  second.join();
  EXPECT_TRUE(result);
  EXPECT_TRUE(started.wait(0));
}

}  // namespace
}  // namespace quildo
