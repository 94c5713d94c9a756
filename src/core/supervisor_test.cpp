// SPDX-License-Identifier: Apache-2.0
#include "core/supervisor.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/bus.hpp"
#include "core/log.hpp"
#include "support/test_support.hpp"

namespace quildo {
namespace {

// What the fake listeners did, in order: "start#1", "stop#1", "gone#1" (destroyed), ...
struct ListenerJournal {
  // The test sets fail_start under this lock and FakeListener::start reads it under the same lock,
  // so the two never race.
  std::mutex mutex;  // guards events and fail_start
  std::vector<std::string> events;
  bool fail_start = false;

  void add(std::string e) {
    std::lock_guard<std::mutex> guard(mutex);
    events.push_back(std::move(e));
  }
  // Hands back everything recorded so far and empties the journal, so each expectation below
  // covers only what happened since the previous take().
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> guard(mutex);
    return std::exchange(events, {});
  }
};

class FakeListener : public Listener {
 public:
  FakeListener(ListenerJournal& journal, int id) : journal_(journal), id_(std::to_string(id)) {}
  // Destruction shows how a listener was let go: "gone#N" after "stop#N" means stopped then
  // destroyed, while "gone#N" right after "start#N" means destroyed without a stop.
  ~FakeListener() override { journal_.add("gone#" + id_); }
  void start() override {
    bool fail;
    {
      // The flag is copied out in its own scope because add() locks the same non-recursive mutex,
      // and holding guard across that call would deadlock.
      std::lock_guard<std::mutex> guard(journal_.mutex);
      fail = journal_.fail_start;
    }
    // Recorded before the throw, so a listener that fails to start still shows its "start#N".
    journal_.add("start#" + id_);
    if (fail) throw std::runtime_error("address already in use");
  }
  void stop() override { journal_.add("stop#" + id_); }

 private:
  ListenerJournal& journal_;
  std::string id_;
};

class SupervisorTest : public ::testing::Test {
 protected:
  // Logging goes to this test's temporary directory, which error_log() reads back; dir exists
  // before this body runs and outlives the destructor's log::shutdown.
  SupervisorTest() { log::init(dir.path(), log::LEVEL_DEBUG, /*capture_stderr=*/false); }
  ~SupervisorTest() override { log::shutdown(); }

  ListenerFactory factory() {
    // Each listener takes the next id from created, starting at 1, and every supervisor built from
    // this fixture shares that counter.
    return [this] { return std::make_unique<FakeListener>(journal, ++created); };
  }
  std::string error_log() { return testing::read_file(dir / "error.log"); }

  testing::TempDir dir;
  ListenerJournal journal;
  int created = 0;
  Bus bus;
};

TEST_F(SupervisorTest, StartsAfterTheTasksRestartsOnGracefulAndStopsOnExit) {
  ServerSupervisor supervisor(bus, factory());
  supervisor.subscribe();
  int task = 0;
  bus.subscribe("start", &task, [&] { journal.add("task"); });  // a task at the default priority

  bus.graceful();  // before start: nothing to restart
  EXPECT_TRUE(journal.take().empty());

  bus.start();
  EXPECT_TRUE(supervisor.running());
  // The plain subscriber ran before the listener started, so the supervisor's start handler comes
  // after subscribers at the default priority.
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"task", "start#1"}));

  bus.graceful();
  // A restart stops and destroys the old listener before the factory builds and starts a new one.
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"stop#1", "gone#1", "start#2"}));
  EXPECT_NE(error_log().find("ENGINE  Gracefully restarting HTTP server\n"), std::string::npos);

  bus.exit();
  EXPECT_FALSE(supervisor.running());
  // Exit stops the listener, but no "gone#2" is recorded at this point.
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"stop#2"}));
  bus.graceful();  // after stop: nothing to restart
  EXPECT_TRUE(journal.take().empty());
}

TEST_F(SupervisorTest, ADestroyedSupervisorStopsItsListenerOnce) {
  {
    ServerSupervisor supervisor(bus, factory());
    supervisor.subscribe();
    bus.start();
    journal.take();
  }
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"stop#1", "gone#1"}));
  bus.exit();  // the supervisor has left the bus
  EXPECT_TRUE(journal.take().empty());

  {
    ServerSupervisor supervisor(bus, factory());
    supervisor.start();
    supervisor.stop();
    supervisor.stop();
  }
  // The second stop records nothing more: listener #2 is stopped only once.
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"start#2", "stop#2", "gone#2"}));
}

TEST_F(SupervisorTest, AListenerThatCannotStartIsReported) {
  ServerSupervisor supervisor(bus, factory());
  supervisor.subscribe();
  bus.start();
  journal.take();

  // A restart whose new listener fails raises to the publisher (the certificate task logs it).
  {
    std::lock_guard<std::mutex> guard(journal.mutex);
    journal.fail_start = true;
  }
  EXPECT_THROW(bus.graceful(), BusError);
  // The new listener failed to start, so it is destroyed without a stop.
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"stop#1", "gone#1", "start#2", "gone#2"}));
  EXPECT_NE(error_log().find("address already in use"), std::string::npos);

  // A failure at the bus's start makes the start raise, with nothing left running.
  Bus other;
  ServerSupervisor failing(other, factory());
  failing.subscribe();
  EXPECT_THROW(other.start(), std::runtime_error);
  EXPECT_FALSE(failing.running());
  EXPECT_TRUE(other.exited());
  // Ids continue at 3 because the counter belongs to the fixture, not to the bus.
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"start#3", "gone#3"}));
}

}  // namespace
}  // namespace quildo
