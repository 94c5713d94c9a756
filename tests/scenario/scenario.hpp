// SPDX-License-Identifier: Apache-2.0
// The no-lost-edit scenario runner. One seed makes one schedule: edit sessions opened from the web
// page, random user actions on their local copies (saves of every kind, deletions, closing and
// reopening, documents and temporary files written beside them), cloud faults from two simulated
// clouds on loopback (outages, dropped connections, error answers, redirects, answers that are not
// JSON, locks held by someone else, refusals, slow answers), a Desktop rescue folder that cannot
// be written for a while and process restarts. A second stream of draws adds a colleague who locks,
// edits and unlocks; a database whose row writes fail (busy beyond its time-out, locked, an I/O
// error, a full disk) from an accepted upload on, for that pass or for a while; a process killed
// with SIGKILL in the middle of a tick, right after an upload is stored when the tick makes one
// (the tick runs in a forked child, and the restart finds what it left behind);
// edit folders that cannot be changed (a rescue copies but cannot remove); scratch sub-folders
// that the application swaps during a walk; closing and reopening within seconds; a file kept open
// and saved while uploads are refused for longer than the back-off; saves by renaming a temporary
// file; a copy replaced by a folder of its name; and a wall clock that jumps back or forward. The
// store and the monitor run for real against a real SQLite file, real folders and real HTTPS with
// certificate verification; time is a manual clock, so an hour of back-offs costs milliseconds.
//
// While a schedule runs, the runner checks that no file open in the application is moved or
// deleted, that a file reopened after its lock was released is locked within a few passes, and
// that no upload goes over the colleague's lock by a session that takes her lock for its own.
// After each schedule the cloud is healed, the files are closed and the monitor runs until the
// edit sessions end; then the runner checks that the last non-empty save of every document was
// uploaded (or is still in a watched local copy; only a session that gave up may leave it in the
// Desktop rescue folder instead), that the Desktop holds one copy per rescued save, that the web
// page's poll took the last change before a copy was deleted, that a save made under our lock was
// uploaded before the lock was released, that a give-up after failed passes had a refusal of the
// cloud behind it, that an edit session left no cloud lock of ours behind unless it gave up or ran
// out of lock attempts, that no row outlives its edit folder, and that no edit folder is left
// without a row.
//
// A Runner owns the log while it exists and builds the services (database, credential store,
// keystore, cloud-client cache) of each schedule itself: one per process, used from one thread. It
// forks for the ticks it kills, so it must not run beside other threads that hold locks for long.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quildo::scenario {

// What the schedules covered, summed over a run.
struct Figures {
  std::uint64_t schedules = 0;
  std::uint64_t failed = 0;
  std::uint64_t sessions = 0;                    // edit sessions opened
  std::uint64_t sessions_left = 0;               // still alive (and watched) when a schedule was checked
  std::uint64_t sessions_left_never_locked = 0;  // of those, never seen open, so never released
  std::uint64_t give_ups = 0;
  // Saves by delete and re-create whose folder went meanwhile (a give-up, or the sweep of a
  // restart): the application's save fails in front of the user.
  std::uint64_t saves_refused = 0;
  std::uint64_t cloud_requests = 0;
  double simulated_hours = 0;
  std::map<std::string, std::uint64_t> actions;  // user actions by kind
  std::map<std::string, std::uint64_t> faults;   // cloud faults, rescue blocks and restarts by kind
  std::map<std::string, std::uint64_t> requests_by_route;
};

struct Outcome {
  std::uint64_t seed = 0;
  std::vector<std::string> problems;  // broken invariants; empty when the schedule passed
  std::vector<std::string> trace;     // the schedule step by step (kept for failures and --verbose)
};

class Runner {
 public:
  Runner();
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Runs the schedule of `seed` and checks it. With `keep_trace`, the trace is kept also when the
  // schedule passes. Without `later_faults`, the schedule leaves out the faults and actions of the
  // second stream: it is the one the seed made before they existed.
  Outcome run(std::uint64_t seed, bool keep_trace = false, bool later_faults = true);
  const Figures& figures() const;

 private:
  struct World;
  std::unique_ptr<World> world_;
};

// The one-line command that replays a seed.
std::string replay_command(std::uint64_t seed);
// The figures as a few lines of text.
std::string format_figures(const Figures& figures, double real_seconds);

}  // namespace quildo::scenario
