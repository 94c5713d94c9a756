// SPDX-License-Identifier: Apache-2.0
// The monitor's active tick with N idle edit sessions (10, 100, 1000): each
// local copy is closed and unchanged since its download, so a pass observes it
// and makes no cloud call. Everything is real but the clock and the network: a
// SQLite file, local copies in their own edit folders, the monitor and the
// store of the service.
//
// Two cases:
//   BM_MonitorTick/N          the open-file test answers "closed" at once: the
//   cost of the passes. BM_MonitorTickListing/N   the real open-file listing of
//   /proc on a clock that advances one
//                             second per tick, so a listing is taken every 10th
//                             tick, as in the running service: the average cost
//                             of a tick.
//
//   monitor_tick_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "edit/file_store.hpp"
#include "edit/lock_cache.hpp"
#include "edit/monitor.hpp"
#include "state/db.hpp"
#include "support/services.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using quildo::testing::TempDir;

// N idle edit sessions in a fresh HOME, and a monitor over them without its
// network thread.
class IdleSessions {
 public:
  IdleSessions(int count, bool real_listing)
      : home_env_("HOME", home_.path().string()), platform_(quildo::Platform::DEFAULT_TIMEOUT, clock_, temp()) {
    quildo::log::init(home_ / "logs", quildo::log::LEVEL_INFO, false);
    services_.emplace(home_ / "vantrel_edit.db", clock_);
    const std::int64_t uid =
        services_->db()
            .add_cfs_user("bench@acme.example", "https://acme.vantrel.example", "0b8f5a7e-1111-4a5b-9c3d-000000000001")
            .value();
    quildo::EditDeps deps =
        quildo::make_edit_deps(clock_, services_->db(), services_->clouds(), platform_, services_->notifications(),
                               lock_refresh_);
    deps.rescue_root = [root = home_ / "rescue"] { return root; };
    if (!real_listing) deps.is_locked = [](const fs::path &) { return false; };
    store_ = std::make_unique<quildo::QuildoFileStore>(std::move(deps));
    for (int i = 0; i < count; ++i) {
      const std::string folder = "F" + std::to_string(i);
      const fs::path local = temp() / folder / ("report " + std::to_string(i) + ".docx");
      fs::create_directories(local.parent_path());
      quildo::testing::write_file(local, "report " + std::to_string(i) + " as downloaded");
      quildo::testing::write_file(local.parent_path() / "README.txt", "readme");
      store_->add_file(local, "/Shared/Reports/report " + std::to_string(i) + ".docx", uid);
    }
    quildo::MonitorOptions options;
    options.start_network_thread = false;
    monitor_ = std::make_unique<quildo::Monitor>(bus_, *store_, clock_, std::move(options));
    // The first tick loads the sessions and observes every copy for the first
    // time.
    tick();
  }
  ~IdleSessions() {
    monitor_.reset();
    store_.reset();
    services_.reset();
    quildo::log::shutdown();
  }

  void tick() {
    clock_.advance(quildo::MONITOR_FREQUENCY);
    monitor_->tick_active();
  }
  std::size_t sessions() { return store_->get_quildo_files().size(); }
  // False once a pass tried the cloud (which cannot be reached here) and took the monitor offline.
  bool online() { return monitor_->net_monitor().online(); }

 private:
  fs::path temp() const { return home_.path() / "temp"; }

  TempDir home_;
  quildo::testing::ScopedEnv home_env_;
  quildo::ManualClock clock_;
  quildo::Platform platform_;
  std::optional<quildo::testing::TestServices> services_;
  quildo::LockRefreshRecord lock_refresh_{clock_};
  quildo::Bus bus_;
  std::unique_ptr<quildo::QuildoFileStore> store_;
  std::unique_ptr<quildo::Monitor> monitor_;
};

void run_ticks(benchmark::State &state, bool real_listing) {
  const int count = static_cast<int>(state.range(0));
  IdleSessions idle(count, real_listing);
  for (auto _ : state) idle.tick();
  // Every session is still there and no pass called the cloud, so every tick did the idle work.
  if (idle.sessions() != static_cast<std::size_t>(count)) state.SkipWithError("an idle edit session ended");
  if (!idle.online()) state.SkipWithError("an idle pass called the cloud");
  // Seconds per edit session and tick.
  state.counters["per_session"] = benchmark::Counter(static_cast<double>(state.iterations()) * count,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_MonitorTick(benchmark::State &state) { run_ticks(state, false); }
void BM_MonitorTickListing(benchmark::State &state) { run_ticks(state, true); }

BENCHMARK(BM_MonitorTick)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MonitorTickListing)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
