// SPDX-License-Identifier: Apache-2.0
#include "scenario/scenario.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include "api/cfs.hpp"
#include "const/client_const.hpp"
#include "const/edit_const.hpp"
#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "desktop/notify.hpp"
#include "edit/dataguard.hpp"
#include "edit/file_store.hpp"
#include "edit/lock_cache.hpp"
#include "edit/monitor.hpp"
#include "edit/quildo_file.hpp"
#include "scenario/rng.hpp"
#include "sim/cloud_sim.hpp"
#include "state/credential_store.hpp"
#include "state/db.hpp"
#include "state/keystore.hpp"
#include "support/process.hpp"
#include "support/quildo_file_probe.hpp"
#include "support/services.hpp"
#include "support/test_support.hpp"
#include "web/edit_endpoints.hpp"

namespace quildo::scenario {
namespace {

namespace fs = std::filesystem;

constexpr double START_TIME = 1'800'000'000;  // a whole second: file times are whole seconds
constexpr const char* USER = "ann";
constexpr const char* OTHER_USER = "bob";
// A colleague who takes the cloud lock only when nobody holds one, writes a new version and
// unlocks; while she holds it the cloud says that the user may not lock.
constexpr const char* COLLEAGUE = "cora";
constexpr std::size_t MAX_LIVE_DOCS = 3;
// Longest idle step of the clock while the user is active (a held lock is renewed 540 s after the
// last success and lapses at 660 s, so ticks stay well inside that) and while the schedule settles
// with every file closed.
constexpr double MAX_IDLE_STEP_PLAY = 30;
constexpr double MAX_IDLE_STEP_SETTLE = 300;
// A settling schedule whose sessions changed nothing for this long is at rest: longer than the
// longest back-off and the web page's refresh wait.
constexpr double REST_TIME = 2400;
constexpr double SETTLE_LIMIT = 8 * 3600;

// The monitor's clock. It reads the shared manual clock and counts its readings, so that a writer
// can act at the n-th reading from now: in the middle of an observation or a processing pass, the
// way an application that saves in several writes does. Its wall clock may be set back or forward
// (the monotonic one never jumps). Only the monitor's thread reads it; the simulators use the
// manual clock itself, as a cloud keeps its own time.
class PassClock final : public Clock {
 public:
  explicit PassClock(ManualClock& base) : base_(base) {}
  double monotonic() const override {
    _read();
    return base_.monotonic();
  }
  double time() const override {
    _read();
    return base_.time() + wall_offset_;
  }
  bool wait_for(std::condition_variable_any& cv, std::unique_lock<std::recursive_mutex>& lock, double seconds,
                const std::function<bool()>& woken) override {
    return base_.wait_for(cv, lock, seconds, woken);
  }
  void sleep(double seconds) override { base_.sleep(seconds); }

  // Runs `fn` at the n-th reading from now (n >= 1); hooks run in the order they were armed.
  void at_reading(std::uint64_t n, std::function<void()> fn) {
    const std::uint64_t at = std::max(readings_ + n, hooks_.empty() ? 0 : hooks_.back().at);
    hooks_.push_back({at, std::move(fn)});
  }
  // The wall clock without counting a reading: what the file system stamps on a write.
  double wall() const { return base_.time() + wall_offset_; }
  void jump_wall(double seconds) { wall_offset_ += seconds; }
  void reset_wall() { wall_offset_ = 0; }
  // Runs the hooks that have not fired yet.
  void fire_all() {
    while (!hooks_.empty()) {
      std::function<void()> fn = std::move(hooks_.front().fn);
      hooks_.pop_front();
      fn();
    }
  }

 private:
  struct Hook {
    std::uint64_t at;
    std::function<void()> fn;
  };
  void _read() const {
    ++readings_;
    if (firing_ || hooks_.empty() || hooks_.front().at > readings_) return;
    firing_ = true;
    std::function<void()> fn = std::move(hooks_.front().fn);
    hooks_.pop_front();
    fn();
    firing_ = false;
  }

  ManualClock& base_;
  double wall_offset_ = 0;
  mutable std::uint64_t readings_ = 0;
  mutable bool firing_ = false;
  mutable std::deque<Hook> hooks_;
};

void write_bytes(const fs::path& p, std::string_view content, bool append = false) {
  std::ofstream out(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::optional<std::string> read_bytes(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets the file's modification time to a whole second, as the file system would show it.
void set_mtime(const fs::path& p, double seconds) {
  const auto t = std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(std::floor(seconds))));
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(t));
}

// Makes a folder immutable or writable again: while it is, nothing in it can be created, renamed or
// removed, whoever asks (the super-user included). False where the file system cannot do it.
bool set_immutable(const fs::path& folder, bool on) {
#if defined(__linux__)
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
#else
  (void)folder;
  (void)on;
  return false;
#endif
}

std::string describe_bytes(const std::optional<std::string>& bytes) {
  if (!bytes) return "nothing";
  std::string head = bytes->substr(0, 24);
  for (char& c : head) {
    if (c == '\n') c = ' ';
  }
  return std::to_string(bytes->size()) + " bytes \"" + head + (bytes->size() > 24 ? "...\"" : "\"");
}

// /dev/shm when it exists, else the TMPDIR in force.
std::optional<std::string> memory_temp_folder() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr ? std::optional<std::string>(tmpdir) : std::nullopt;
}

// A P-256 leaf for the simulators, issued by the development intermediate with the openssl
// command: verified against the same root as the product's material, but its handshakes cost a
// fraction of the 4096-bit RSA leaf's, and the client opens a connection for every request.
struct SimCertificate {
  fs::path chain;
  fs::path key;
};

SimCertificate issue_sim_certificate(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path dev = testing::dev_dir();
  SimCertificate out{folder / "chain.pem", folder / "key.pem"};
  const fs::path csr = folder / "leaf.csr";
  const fs::path leaf = folder / "leaf.pem";
  // openssl talks on its standard streams; only its exit code matters here.
  auto run = [](const std::string& command) {
    if (testing::run_command({"/bin/sh", "-c", command + " >/dev/null 2>&1"}) != 0) {
      throw std::runtime_error("failed: " + command);
    }
  };
  auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + q(out.key) + " -out " + q(csr) +
      " -subj /CN=localhost");
  run("openssl x509 -req -in " + q(csr) + " -CA " + q(dev / "intermediate.pem") + " -CAkey " +
      q(dev / "intermediate.key") + " -set_serial 7 -days 30 -extfile " + q(dev / "leaf.ext") + " -out " + q(leaf));
  write_bytes(out.chain, read_bytes(leaf).value_or("") + read_bytes(dev / "intermediate.pem").value_or(""));
  return out;
}

struct Cloud {
  std::unique_ptr<sim::CloudSim> sim;
  std::string url;     // as the user row holds it
  std::string domain;  // the host's first label
  std::string device;
  std::string token;
  bool offline = false;
  double disturbed_at = -1;  // the last tick at whose end it was offline, or the network monitor was
  bool token_removed = false;
  std::set<std::string> cannot_lock;      // cloud paths whose metadata says the user may not lock
  std::set<std::string> others_locks;     // cloud paths someone else locked
  std::set<std::string> colleague_locks;  // cloud paths the colleague holds
};

// A file beside the local copy: a second document or a temporary file.
struct Side {
  std::string name;
  std::string content;
  bool temporary = false;
};

// One edit session as the user sees it.
struct Doc {
  std::size_t id = 0;
  std::size_t cloud = 0;
  std::string fs_path;
  fs::path local;
  std::uint32_t token = 0;
  std::string content;  // what the user last wrote to the local copy
  int saves = 0;
  bool exists = true;
  bool open = false;
  bool deleted_for_good = false;
  bool recreate_pending = false;
  std::vector<Side> sides;
  int poll_every = 3;  // seconds between the web page's status polls; 0: the page is closed
  double next_poll = 0;
  bool alive = true;  // the store still holds the edit session
  bool given_up = false;
  bool retries_spent = false;  // given up after failed passes (not for a missing copy)
  bool lock_exhausted = false;
  bool ended_by_sweep = false;
  // Its cloud was unreachable while the other one answered: connection errors then count as
  // failed passes.
  bool cloud_unreachable = false;
  // The last save: when it was made, and whether the session can see it by its time (a second
  // save within the second of the one before shows at the latest when the file is closed).
  double saved_at = 0;
  std::int64_t saved_second = -1;
  bool save_noticeable = false;
  std::string state;  // the edit session as last seen
  double opened_at = 0;
  std::map<std::string, double> first_saved;  // content -> when it was first saved
  double page_open_since = 0;                 // the page polls without a pause since then
  double last_modified_poll = -1;             // the last poll that answered "modified"
  int churns = 0;                             // walks left in which the application swaps its scratch folders
  std::optional<double> reopened_at;          // a reopened file must be locked soon after this
};

struct Pending {
  double at;
  std::string what;
  std::function<void()> fn;
};

const std::vector<std::string> DOC_NAMES = {"plan.xlsx", "Report 2026.docx", "notes.txt",       "slides.pptx",
                                            "plan.xlsx", "README.txt",       "readme.TXT",      "~$budget.docx",
                                            "draft.tmp", "__qd_upload_copy", "__QD_Upload_Copy"};
const std::vector<int> DOC_NAME_WEIGHTS = {20, 10, 10, 10, 5, 4, 2, 3, 3, 2, 1};

std::string state_of(const QuildoFile& f) {
  return "status=" + f.status() + " mtime=" + std::to_string(f.mtime) +
         " seen_mtime=" + std::to_string(QuildoFileProbe::local_file_status(f).mtime) +
         " size=" + std::to_string(QuildoFileProbe::local_file_status(f).size) + " refresh=" + f.fs_refresh() +
         " token=" + (f.lock_token.empty() ? "no" : "yes") + " push_attempt=" + std::to_string(f.push_retry.attempt()) +
         " lock_attempt=" + std::to_string(QuildoFileProbe::lock(f).attempt()) +
         " deleted=" + (QuildoFileProbe::local_file_status(f).is_deleted ? "yes" : "no") +
         " open=" + (QuildoFileProbe::local_file_status(f).is_locked ? "yes" : "no");
}

}  // namespace

struct Runner::World {
  World();
  ~World();

  // ---- a schedule ------------------------------------------------------------------------------
  void begin(std::uint64_t seed, Outcome& out, bool keep_trace, bool later_faults);
  void play();
  void settle();
  void check();
  void end();

  // ---- the driver ------------------------------------------------------------------------------
  double now() const { return base.time(); }
  void trace(const std::string& line);
  void problem(const std::string& line);
  EditDeps edit_deps();
  MonitorOptions monitor_options();
  void start_process();
  void stop_process();
  void restart();
  // Runs the monitor for `seconds` of simulated time.
  void run_for(double seconds, double max_idle_step);
  // One monitor tick, the network monitor's due ping and a look at the sessions; true when
  // anything the runner can see changed.
  bool tick();
  void look();
  std::string fingerprint() const;
  void fire_pending(bool all = false);
  void poll_pages();
  bool is_open(const fs::path& p) const;
  bool any_alive() const;

  // ---- user actions ----------------------------------------------------------------------------
  void user_action();
  Doc* pick_doc();
  static bool taken_after_close(const Doc& d);
  std::string new_content(Doc& d, bool allow_big = true);
  void save(Doc& d, const std::string& content);
  Doc* open_session(std::size_t cloud, const std::optional<std::string>& reuse_path);
  void open_another();

  // ---- faults ----------------------------------------------------------------------------------
  void fault();
  Cloud& pick_cloud();
  void go_offline(std::size_t c, std::optional<double> heal_after);
  void go_online(std::size_t c);
  void block_rescue();
  void unblock_rescue();
  void heal_all();
  void later(double seconds, std::string what, std::function<void()> fn);

  // ---- faults of the second stream -------------------------------------------------------------
  void extra();
  void churn(Doc& d);
  void app_swaps_scratch(Doc& d, bool replayed = false);
  void rename_attachments(Doc& d, bool replayed);
  // Bookkeeping of a save about to replace the last one, which is checked first.
  void saved(Doc& d);
  void check_uploaded_in_time(const Doc& d);
  // The row of an edit session says what the session says once the pass has written it.
  void check_row(const QuildoFile& f, const Doc& d, const std::map<std::string, db::FileRow>& rows);
  void make_immutable(Doc& d, bool heal_later);
  void heal_immutable();
  void colleague_edits(Doc& d);
  void colleague_leaves(std::size_t c, const std::string& path);
  void on_upload_stored(std::size_t c, const std::string& path, const std::string& user);
  void after_tick_faults();
  void install_db_fault();
  void heal_db();
  void arm_db_fault();
  void arm_crash(Doc& d);
  void tick_in_doomed_child();
  void on_error_line(const std::string& message, bool replayed);
  void keep_saving_under_refusals(Doc& d);
  void replace_by_folder(Doc& d);
  void save_by_rename(Doc& d, const std::string& content);
  void close_and_reopen(Doc& d);
  void reopened(Doc& d);
  std::string extra_content(Doc& d);

  // ---- checks ----------------------------------------------------------------------------------
  std::vector<std::string> rescued_contents(const Doc& d) const;
  void session_ended(Doc& d);
  void check_open_files();
  void check_reopened_locks();
  void check_uploads_and_unlocks(const Doc& d);
  void check_desktop_copies();
  double wall() const { return clock.wall(); }

  // Files live in memory where the system offers it: the database's syncs and the folders cost
  // no disk time, and they are real files all the same.
  testing::ScopedEnv tmpdir{"TMPDIR", memory_temp_folder()};
  testing::TempDir root;
  testing::ScopedEnv home{"HOME", root.path().string()};
  ManualClock base{START_TIME};
  PassClock clock{base};
  std::vector<Cloud> clouds;
  Bus bus;
  NotificationQueue notices;
  Platform platform{Platform::DEFAULT_TIMEOUT, base};  // unused: the schedule says which files are open
  Figures figures;

  std::optional<Rng> rng;
  // The faults and actions added in a later round draw from a stream of their own, so that a
  // schedule without them is the one its seed always made.
  std::optional<Rng> rng2;
  bool with_later_faults = true;
  Outcome* out = nullptr;
  bool keep_trace = false;
  std::uint64_t seed = 0;
  fs::path dir;
  fs::path temp_root;
  fs::path rescue_root;
  std::vector<std::int64_t> uids;                   // per cloud
  std::optional<testing::TestServices> services;    // per schedule; rebuilt by a restart
  std::unique_ptr<LockRefreshRecord> lock_refresh;  // the process's; a restart builds a new one
  std::optional<EditDeps> deps;
  std::unique_ptr<QuildoFileStore> store;
  std::unique_ptr<Monitor> monitor;
  bool passive = false;
  std::optional<double> next_ping;
  std::vector<Doc> docs;
  std::vector<Pending> pending;
  bool rescue_blocked = false;
  bool in_schedule = false;
  bool sweeping = false;
  std::set<fs::path> immutable;  // edit folders that cannot be changed for a while

  // Shared with the simulators' threads, which call on_upload_stored in the middle of a pass while
  // the runner's thread waits for the answer, and with the database's write-fault seam.
  enum class DbFault { none, armed, failing };
  std::mutex hook_mutex;
  DbFault db_fault = DbFault::none;    // guarded by hook_mutex
  int db_fault_code = 0;               // the SQLite condition of a failing write; guarded by hook_mutex
  std::uint64_t db_writes_failed = 0;  // guarded by hook_mutex
  pid_t doomed_pid = -1;               // the child running a tick, killed at our next upload; guarded
  std::string killed_at;               // the cloud path whose upload the kill followed; guarded
  double db_fault_lasts = 0;           // seconds a failing database keeps failing (0: this tick only)
  std::optional<double> db_heals_at;   // when the failing database works again
  double db_failed_at = 0;             // the last tick at whose end the database was failing
  double disturbed_at = -1;            // the last restart, pause or wall-clock jump
  bool crash_armed = false;            // the next tick runs in a child that is killed
  int doomed_fd = -1;                  // in that child: the pipe that carries its error lines home
  // The parameters of the database and crash faults draw from a stream of their own, so that the
  // draws of the second stream stay what they were.
  std::optional<Rng> rng3;
  std::map<std::pair<std::size_t, std::string>, std::string> seen;  // session state by cloud file; guarded
  std::vector<std::string> hook_problems;                           // guarded by hook_mutex
  int quiet = 0;            // ticks in a row that changed nothing; the clock steps further the longer
  double skipped_time = 0;  // the clock's jump to the stale-file age, left out of the figures
};

Runner::World::World() {
  log::init(root / "logs", log::LEVEL_INFO, false);
  log::add_error_sink([this](int, const std::string&, const std::string& message, const std::string&) {
    if (!in_schedule) return;
    if (doomed_fd >= 0) {
      // A child that runs a tick before it is killed: the parent replays its error lines.
      const std::string frame = "M" + std::to_string(message.size()) + ":" + message;
      for (std::size_t at = 0; at < frame.size();) {
        const ssize_t n = ::write(doomed_fd, frame.data() + at, frame.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
    }
    on_error_line(message, false);
  });
  // Two clouds, two domains: "127" and "localhost".
  const SimCertificate certificate = issue_sim_certificate(root / "sim-certificate");
  for (std::size_t i = 0; i < 2; ++i) {
    Cloud c;
    sim::SimOptions options;
    options.cert_file = certificate.chain;
    options.key_file = certificate.key;
    options.clock = &base;
    options.threads = 4;
    options.pass_time = [this](double seconds) { base.advance(std::ceil(seconds)); };
    options.on_upload_stored = [this, i](const std::string& path, const std::string& user) {
      on_upload_stored(i, path, user);
    };
    c.sim = std::make_unique<sim::CloudSim>(options);
    c.token = "tok-scenario-" + std::to_string(i);
    c.device = "5c1e0a7e-2222-4a5b-9c3d-00000000000" + std::to_string(i);
    c.sim->add_token(c.token, USER);
    c.sim->start();
    c.url = i == 0 ? c.sim->url() : c.sim->url_for("localhost");
    c.domain = i == 0 ? "127" : "localhost";
    clouds.push_back(std::move(c));
  }
  bus.subscribe("pause", this, [this] { passive = true; });
  bus.subscribe("resume", this, [this] { passive = false; });
}

// An error line of the log: what the runner learns from it about the sessions. `replayed`: the
// line of a child that ran a tick and was killed; its file actions happened already.
void Runner::World::on_error_line(const std::string& message, bool replayed) {
  if (keep_trace) trace("    log: " + message.substr(0, 300));
  // The application swaps its scratch folders while a walk of its edit folder rescues a file.
  if (message.find("Found non-uploaded file in ") != std::string::npos ||
      message.find("Moving file to desktop: ") != std::string::npos) {
    for (Doc& d : docs) {
      if (d.churns > 0 && message.find("/" + d.local.parent_path().filename().string() + "/") != std::string::npos) {
        app_swaps_scratch(d, replayed);
      }
    }
  }
  // A give-up may leave the cloud lock to lapse, and so may lock or unlock attempts that ran out
  // ("Unlock failed: file <path> - attempt 3"); a pass may end the session right after either.
  const bool gives_up = message.find("giving up for file") != std::string::npos ||
                        message.find("missing for 60 sec") != std::string::npos;
  const std::size_t attempt = message.find(" - attempt ");
  const bool attempts_spent = message.find("ock failed: file ") != std::string::npos && attempt != std::string::npos &&
                              std::atoi(message.c_str() + attempt + 11) >= MAX_LOCK_ATTEMPTS;
  if (!gives_up && !attempts_spent) return;
  const bool retries = message.find("giving up for file") != std::string::npos;
  for (Doc& d : docs) {
    if (!d.alive || message.find(d.fs_path) == std::string::npos) continue;
    if (gives_up) d.given_up = true;
    if (retries) d.retries_spent = true;
    if (attempts_spent) d.lock_exhausted = true;
  }
}

Runner::World::~World() {
  bus.unsubscribe("pause", this);
  bus.unsubscribe("resume", this);
  stop_process();
  deps.reset();
  services.reset();
  clouds.clear();
  log::shutdown();
}

void Runner::World::trace(const std::string& line) {
  if (out == nullptr) return;
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "t+%-6.0f ", now() - START_TIME);
  out->trace.push_back(stamp + line);
}

void Runner::World::problem(const std::string& line) {
  if (out == nullptr) return;
  out->problems.push_back(line);
  trace("PROBLEM: " + line);
}

// The real seams on this schedule's services, but for the open files and the Desktop folder,
// which the schedule decides.
EditDeps Runner::World::edit_deps() {
  EditDeps d = make_edit_deps(clock, services->db(), services->clouds(), platform, notices, *lock_refresh);
  d.is_locked = [this](const fs::path& p) { return is_open(p); };
  d.rescue_root = [root = rescue_root] { return root; };
  return d;
}

MonitorOptions Runner::World::monitor_options() {
  MonitorOptions options;
  options.start_network_thread = false;
  options.reference_ping = [this] { return services->clouds().get_vantrel_obj(USER, clouds[0].url)->is_online(); };
  return options;
}

void Runner::World::start_process() {
  store = std::make_unique<QuildoFileStore>(*deps);
  monitor = std::make_unique<Monitor>(bus, *store, clock, monitor_options());
  passive = false;
  next_ping.reset();
}

void Runner::World::stop_process() {
  monitor.reset();
  store.reset();
}

// A restart: memory is lost, the database and the folders stay; start-up sweeps stale sessions
// before the store loads the rest.
void Runner::World::restart() {
  clock.fire_all();
  stop_process();
  services->restart();
  deps.reset();
  lock_refresh = std::make_unique<LockRefreshRecord>(clock);
  deps.emplace(edit_deps());
  install_db_fault();
  const std::vector<std::string> busy =
      cleanup(services->db(), [this](const db::FileRow& row) { return QuildoFile::build(row, *deps); });
  disturbed_at = now();
  trace("restart; the sweep kept " + std::to_string(busy.size()) + " open or modified");
  start_process();
  sweeping = true;
  look();
  sweeping = false;
}

void Runner::World::begin(std::uint64_t schedule_seed, Outcome& outcome, bool keep, bool later_faults) {
  seed = schedule_seed;
  with_later_faults = later_faults;
  out = &outcome;
  keep_trace = keep;
  rng.emplace(seed);
  rng2.emplace(seed ^ 0x9e3779b97f4a7c15ULL);
  rng3.emplace(seed ^ 0xc2b2ae3d27d4eb4fULL);
  base.set(START_TIME);
  clock.reset_wall();
  dir = root / "schedule";
  std::error_code ec;
  fs::remove_all(dir, ec);
  temp_root = dir / "temp";
  rescue_root = dir / "Desktop" / "Vantrel Quildo Failed Uploads";
  fs::create_directories(temp_root);
  for (Cloud& c : clouds) {
    if (c.offline) go_online(static_cast<std::size_t>(&c - clouds.data()));
    fs::remove_all(c.sim->storage_dir() / "Team", ec);
    c.sim->clear_faults();
    c.sim->clear_requests();
    c.sim->clear_versions();
    c.sim->add_token(c.token, USER);
    c.token_removed = false;
    c.cannot_lock.clear();
    c.others_locks.clear();
    c.colleague_locks.clear();
  }
  services.emplace(dir / "quildo.db", clock);
  uids.clear();
  for (Cloud& c : clouds) uids.push_back(services->sign_in(*c.sim, c.url, USER, c.device, c.token));
  deps.reset();
  lock_refresh = std::make_unique<LockRefreshRecord>(clock);
  deps.emplace(edit_deps());
  install_db_fault();
  docs.clear();
  pending.clear();
  immutable.clear();
  {
    std::lock_guard guard(hook_mutex);
    db_fault = DbFault::none;
    db_writes_failed = 0;
    doomed_pid = -1;
    seen.clear();
    hook_problems.clear();
  }
  db_heals_at.reset();
  crash_armed = false;
  rescue_blocked = false;
  quiet = 0;
  skipped_time = 0;
  in_schedule = true;
  start_process();
  trace("schedule " + std::to_string(seed));
  open_session(rng->chance(200) ? 1 : 0, std::nullopt);
}

void Runner::World::end() {
  in_schedule = false;
  clock.fire_all();
  stop_process();
  unblock_rescue();
  heal_immutable();
  for (Cloud& c : clouds) {
    for (const sim::RecordedRequest& r : c.sim->requests()) {
      ++figures.cloud_requests;
      ++figures.requests_by_route[r.route.empty() ? "other" : r.route];
    }
  }
  figures.simulated_hours += (now() - START_TIME - skipped_time) / 3600;
  deps.reset();
  services.reset();
  while (notices.get(0, base)) {
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  out = nullptr;
}

// ---- the driver -----------------------------------------------------------------------------

bool Runner::World::is_open(const fs::path& p) const {
  for (const Doc& d : docs) {
    if (d.local == p) return d.open && d.exists;
  }
  return false;
}

bool Runner::World::any_alive() const {
  return std::any_of(docs.begin(), docs.end(), [](const Doc& d) { return d.alive; });
}

void Runner::World::later(double seconds, std::string what, std::function<void()> fn) {
  pending.push_back({now() + std::max(1.0, std::floor(seconds)), std::move(what), std::move(fn)});
}

void Runner::World::fire_pending(bool all) {
  for (;;) {
    auto due = std::min_element(pending.begin(), pending.end(),
                                [](const Pending& a, const Pending& b) { return a.at < b.at; });
    if (due == pending.end() || (!all && due->at > now())) return;
    Pending p = std::move(*due);
    pending.erase(due);
    trace(p.what);
    p.fn();
  }
}

void Runner::World::poll_pages() {
  for (Doc& d : docs) {
    if (!d.alive || d.poll_every == 0 || d.next_poll > now()) continue;
    d.next_poll = now() + d.poll_every;
    const std::optional<nlohmann::ordered_json> answer = store->get_and_clear_webui_refresh_status(d.token);
    if (answer && answer->value("modified", false)) d.last_modified_poll = now();
  }
}

void Runner::World::look() {
  std::map<std::string, std::shared_ptr<QuildoFile>> live;
  for (const std::shared_ptr<QuildoFile>& f : store->get_quildo_files()) live[f->local_path.string()] = f;
  std::map<std::string, db::FileRow> rows;
  bool db_failing = false;
  {
    std::lock_guard guard(hook_mutex);
    db_failing = db_fault == DbFault::failing;
  }
  if (!db_failing) {
    for (db::FileRow& row : services->db().get_all_files()) rows.emplace(row.local_path, std::move(row));
  }
  for (Doc& d : docs) {
    if (!d.alive) continue;
    const auto it = live.find(d.local.string());
    if (it == live.end()) {
      session_ended(d);
      continue;
    }
    const QuildoFile& f = *it->second;
    if (!QuildoFileProbe::lock(f).enabled()) d.lock_exhausted = true;
    d.state = state_of(f);
    if (!db_failing) check_row(f, d, rows);
  }
  std::lock_guard guard(hook_mutex);
  seen.clear();
  for (const Doc& d : docs) {
    if (d.alive) seen[{d.cloud, d.fs_path}] = d.state;
  }
}

void Runner::World::check_row(const QuildoFile& f, const Doc& d, const std::map<std::string, db::FileRow>& rows) {
  if (QuildoFileProbe::row_write_pending(f)) return;  // written again at the start of the next pass
  const auto it = rows.find(d.local.string());
  if (it == rows.end()) return;  // a session without a row is a problem of check()
  const db::FileRow& row = it->second;
  if (row.status == f.status() && row.checksum == f.checksum) return;
  problem("the row of doc" + std::to_string(d.id) + " " + d.fs_path + " says status=" + row.status +
          " checksum=" + row.checksum.substr(0, 12) + " after the pass, its session status=" + f.status() +
          " checksum=" + f.checksum.substr(0, 12));
}

std::string Runner::World::fingerprint() const {
  std::string s = passive ? "P" : "A";
  s += monitor->net_monitor().online() ? "o" : "x";
  for (const Doc& d : docs) {
    if (d.alive) s += d.state + "|";
  }
  return s;
}

bool Runner::World::tick() {
  const std::string before = fingerprint();
  try {
    if (crash_armed) {
      crash_armed = false;
      tick_in_doomed_child();
    } else if (passive) {
      monitor->tick_passive();
    } else {
      monitor->tick_active();
    }
  } catch (const std::exception& e) {
    problem(std::string("a monitor tick raised: ") + e.what());
  } catch (...) {
    problem("a monitor tick raised something that is not an exception");
  }
  clock.fire_all();
  NetworkMonitor& net = monitor->net_monitor();
  if (net.online()) {
    next_ping.reset();
  } else {
    if (!next_ping) next_ping = now();  // the first ping follows the outage at once
    if (*next_ping <= now()) {
      const std::optional<double> wait = net.step();
      if (wait) {
        next_ping = now() + std::max(1.0, std::ceil(*wait));
      } else {
        next_ping.reset();
      }
    }
  }
  for (Cloud& c : clouds) {
    if (c.offline || !net.online()) c.disturbed_at = now();
  }
  if (passive) disturbed_at = now();
  look();
  after_tick_faults();
  check_open_files();
  check_reopened_locks();
  return fingerprint() != before;
}

void Runner::World::run_for(double seconds, double max_idle_step) {
  const double end_at = now() + seconds;
  while (now() < end_at) {
    fire_pending();
    poll_pages();
    quiet = tick() ? 0 : quiet + 1;
    double step = quiet < 3 ? 1 : std::min(max_idle_step, std::ldexp(1.0, std::min(quiet - 3, 10)));
    double cap = end_at;
    for (const Pending& p : pending) cap = std::min(cap, p.at);
    if (next_ping) cap = std::min(cap, *next_ping);
    step = std::max(1.0, std::min(step, cap - now()));
    base.advance(step);
  }
}

// ---- user actions -----------------------------------------------------------------------------

// A closed copy that is no longer there was taken to the Desktop by a give-up whose folder stays for
// a later pass: the user can neither open nor save it again.
bool Runner::World::taken_after_close(const Doc& d) {
  std::error_code ec;
  return !d.open && !d.recreate_pending && !d.deleted_for_good && !fs::exists(d.local, ec);
}

Doc* Runner::World::pick_doc() {
  std::vector<Doc*> usable;
  for (Doc& d : docs) {
    if (d.alive && !d.deleted_for_good && !d.recreate_pending && !taken_after_close(d)) usable.push_back(&d);
  }
  if (usable.empty()) return nullptr;
  return rng->pick(usable);
}

std::string Runner::World::new_content(Doc& d, bool allow_big) {
  ++d.saves;
  std::string s = "s" + std::to_string(seed) + "d" + std::to_string(d.id) + "v" + std::to_string(d.saves) + " ";
  const std::size_t size = allow_big && rng->chance(40) ? static_cast<std::size_t>(rng->between(4096, 200000))
                                                        : static_cast<std::size_t>(rng->between(0, 80));
  return s + rng->text(size);
}

void Runner::World::saved(Doc& d) {
  check_uploaded_in_time(d);
  const auto second = static_cast<std::int64_t>(std::floor(wall()));
  // Times are whole seconds: a save within the second of the one before (or of the download) may
  // show only in its size, which the session compares only with a copy it uploaded itself.
  d.save_noticeable = second != d.saved_second;
  d.saved_second = second;
  d.saved_at = now();
}

// A save the session can see, made while nothing stood in the way of an upload, is in the cloud
// within a few passes: looked at when the next save replaces it.
void Runner::World::check_uploaded_in_time(const Doc& d) {
  constexpr double WITHIN = 15;
  if (!d.alive || d.given_up || !d.exists || d.recreate_pending || d.content.empty() || !d.save_noticeable) return;
  if (now() < d.saved_at + WITHIN) return;
  const Cloud& c = clouds[d.cloud];
  if (c.disturbed_at >= d.saved_at || disturbed_at >= d.saved_at || db_failed_at >= d.saved_at) return;
  if (immutable.count(d.local.parent_path()) != 0 || d.cloud_unreachable) return;
  if (d.state.find(" push_attempt=0 ") == std::string::npos) return;  // a back-off, or gone
  if (c.sim->read_file(d.fs_path) == d.content) return;
  for (const sim::FileVersion& v : c.sim->versions_of(d.fs_path)) {
    if (v.user == USER && v.content == d.content) return;  // a colleague may have written since
  }
  for (const sim::RecordedRequest& r : c.sim->requests()) {
    if (r.at >= d.saved_at && (r.outcome != "answered" || r.injected || r.status >= 300)) return;
  }
  if (const std::optional<sim::LockInfo> lock = c.sim->lock_of(d.fs_path); lock && lock->user != USER) return;
  problem("the save of doc" + std::to_string(d.id) + " " + d.fs_path + " " + describe_bytes(d.content) + " made at t+" +
          std::to_string(static_cast<long long>(d.saved_at - START_TIME)) + " is not in the cloud " +
          std::to_string(static_cast<long long>(now() - d.saved_at)) +
          " s later, although nothing kept it from being uploaded (last seen: " + d.state + ")");
}

void Runner::World::save(Doc& d, const std::string& content) {
  saved(d);
  write_bytes(d.local, content);
  set_mtime(d.local, wall());
  d.content = content;
  d.exists = true;
  d.first_saved.emplace(content, now());
}

Doc* Runner::World::open_session(std::size_t c, const std::optional<std::string>& reuse_path) {
  Cloud& cloud = clouds[c];
  Doc d;
  d.id = docs.size();
  d.cloud = c;
  const std::string name =
      reuse_path ? reuse_path->substr(reuse_path->rfind('/') + 1) : DOC_NAMES[rng->weighted(DOC_NAME_WEIGHTS)];
  d.fs_path = reuse_path.value_or("/Team/S" + std::to_string(seed) + "/D" + std::to_string(d.id) + "/" + name);
  if (!reuse_path) cloud.sim->put_file(d.fs_path, "original s" + std::to_string(seed) + "d" + std::to_string(d.id));
  // The download: what the cloud holds now.
  d.content = cloud.sim->read_file(d.fs_path).value_or("");
  // A fresh folder of six random letters and digits, as the edit flow makes.
  fs::path folder;
  do {
    std::string folder_name;
    for (int i = 0; i < 6; ++i) folder_name.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[rng->below(36)]);
    folder = temp_root / folder_name;
  } while (fs::exists(folder));
  fs::create_directories(folder);
  d.local = folder / name;
  write_bytes(d.local, d.content);
  set_mtime(d.local, wall());
  d.saved_second = static_cast<std::int64_t>(std::floor(wall()));
  d.opened_at = now();
  d.page_open_since = now();
  d.cloud_unreachable = cloud.offline;
  create_readme(folder, name, d.local, d.fs_path, USER, cloud.url);
  d.token = store->add_file(d.local, d.fs_path, uids[c]);
  d.open = true;
  d.poll_every = static_cast<int>(rng->pick(std::vector<int>{2, 3, 5, 10}));
  d.next_poll = now() + d.poll_every;
  ++figures.sessions;
  docs.push_back(std::move(d));
  Doc& added = docs.back();
  trace("doc" + std::to_string(added.id) + " opened from the web page: " + cloud.domain + " " + added.fs_path + " (" +
        added.local.parent_path().filename().string() + ")");
  look();
  return &added;
}

void Runner::World::open_another() {
  std::size_t live = 0;
  for (const Doc& d : docs) live += d.alive ? 1 : 0;
  if (live >= MAX_LIVE_DOCS) return;
  // Sometimes the file of an ended session again, once no row of it is left.
  if (rng->chance(250)) {
    for (const Doc& d : docs) {
      if (d.alive) continue;
      bool has_row = false;
      for (const Doc& e : docs) has_row = has_row || (e.alive && e.fs_path == d.fs_path && e.cloud == d.cloud);
      if (!has_row) {
        open_session(d.cloud, d.fs_path);
        return;
      }
    }
  }
  open_session(rng->chance(330) ? 1 : 0, std::nullopt);
}

void Runner::World::user_action() {
  enum Kind {
    SAVE,
    SAVE_IN_PIECES,
    TWO_SAVES_ONE_SECOND,
    SAVE_UNCHANGED,
    SAVE_EMPTY,
    DELETE_AND_RECREATE,
    DELETE_FOR_GOOD,
    KEEP_OPEN,
    CLOSE,
    REOPEN,
    SECOND_DOCUMENT,
    TEMPORARY_FILE,
    OPEN_ANOTHER,
    PAGE,
    WAIT
  };
  static const std::vector<std::string> NAMES = {"save",
                                                 "save in several writes across a pass",
                                                 "two saves in one second",
                                                 "save unchanged",
                                                 "save empty",
                                                 "delete and re-create within 60 s",
                                                 "delete for good",
                                                 "keep open past 540 s",
                                                 "close",
                                                 "reopen",
                                                 "second document beside",
                                                 "temporary file beside",
                                                 "open another file",
                                                 "web page opened or closed",
                                                 "wait"};
  static const std::vector<int> WEIGHTS = {30, 8, 6, 5, 3, 4, 1, 2, 8, 5, 4, 3, 3, 2, 6};
  const auto kind = static_cast<Kind>(rng->weighted(WEIGHTS));
  Doc* d = pick_doc();
  if (kind == OPEN_ANOTHER || d == nullptr) {
    ++figures.actions[NAMES[OPEN_ANOTHER]];
    open_another();
    return;
  }
  ++figures.actions[NAMES[kind]];
  const std::string who = "doc" + std::to_string(d->id) + " ";
  if (immutable.count(d->local.parent_path()) != 0 &&
      (kind == DELETE_AND_RECREATE || kind == DELETE_FOR_GOOD || kind == SECOND_DOCUMENT || kind == TEMPORARY_FILE)) {
    // Nothing can be created or removed in the folder: the application reports its failure.
    ++figures.actions["refused by an unchangeable edit folder"];
    trace(who + NAMES[kind] + " refused: the edit folder cannot be changed");
    return;
  }
  switch (kind) {
    case SAVE: {
      const std::string content = new_content(*d);
      save(*d, content);
      trace(who + "save " + describe_bytes(content));
      break;
    }
    case SAVE_IN_PIECES: {
      // Truncate and write the pieces one by one; the later pieces land while the monitor is in the
      // middle of its next observation or pass, all in the same second.
      const std::string content = new_content(*d);
      const std::size_t pieces = static_cast<std::size_t>(rng->between(2, 4));
      std::vector<std::string> parts;
      std::size_t at = 0;
      for (std::size_t i = 0; i < pieces; ++i) {
        const std::size_t len =
            i + 1 == pieces ? content.size() - at : static_cast<std::size_t>(rng->below(content.size() - at + 1));
        parts.push_back(content.substr(at, len));
        at += len;
      }
      save(*d, parts[0]);
      const fs::path p = d->local;
      std::uint64_t reading = 0;
      for (std::size_t i = 1; i < parts.size(); ++i) {
        reading += static_cast<std::uint64_t>(rng->between(1, 6));
        clock.at_reading(reading, [this, p, part = parts[i]] {
          write_bytes(p, part, true);
          set_mtime(p, wall());
        });
      }
      d->content = content;
      trace(who + "save in " + std::to_string(pieces) + " writes " + describe_bytes(content));
      break;
    }
    case TWO_SAVES_ONE_SECOND: {
      std::string first = new_content(*d, false);
      std::string second = new_content(*d, false);
      if (rng->chance(500)) second.resize(first.size(), 'z');  // same size, same second
      save(*d, first);
      tick();
      save(*d, second);
      trace(who + "two saves in one second: " + describe_bytes(first) + ", then " + describe_bytes(second));
      break;
    }
    case SAVE_UNCHANGED:
      save(*d, d->content);
      trace(who + "save unchanged");
      break;
    case SAVE_EMPTY:
      save(*d, "");
      trace(who + "save empty");
      break;
    case DELETE_AND_RECREATE: {
      std::error_code ec;
      fs::remove(d->local, ec);
      d->exists = false;
      d->recreate_pending = true;
      const std::string content = rng->chance(250) ? d->content : new_content(*d);
      const std::size_t id = d->id;
      later(static_cast<double>(rng->between(1, 59)),
            "doc" + std::to_string(id) + " re-created " + describe_bytes(content), [this, id, content] {
              Doc& again = docs[id];
              again.recreate_pending = false;
              std::error_code ec;
              if (!fs::is_directory(again.local.parent_path(), ec) || immutable.count(again.local.parent_path()) != 0) {
                // The folder went while the file was missing (a give-up, or the sweep of a restart):
                // the application's save fails in front of the user, nothing is lost silently.
                again.deleted_for_good = true;
                ++figures.saves_refused;
                trace("doc" + std::to_string(id) + " re-create failed: the edit folder is gone");
                return;
              }
              save(again, content);
            });
      trace(who + "deleted, to be re-created");
      break;
    }
    case DELETE_FOR_GOOD: {
      std::error_code ec;
      fs::remove(d->local, ec);
      d->exists = false;
      d->open = false;
      d->deleted_for_good = true;
      trace(who + "deleted for good");
      break;
    }
    case KEEP_OPEN: {
      d->open = true;
      const double seconds = static_cast<double>(rng->between(541, 1300));
      trace(who + "kept open for " + std::to_string(static_cast<int>(seconds)) + " s");
      run_for(seconds, MAX_IDLE_STEP_PLAY);
      break;
    }
    case CLOSE:
      d->open = false;
      trace(who + "closed");
      break;
    case REOPEN:
      reopened(*d);
      trace(who + "opened again");
      break;
    case SECOND_DOCUMENT:
    case TEMPORARY_FILE: {
      const std::string name = d->local.filename().string();
      const std::string stem = d->local.stem().string();
      const std::vector<std::string> names =
          kind == SECOND_DOCUMENT
              ? std::vector<std::string>{"Notes.txt", "Copy of " + name, stem + " (2)" + d->local.extension().string(),
                                         "summary.docx"}
              : std::vector<std::string>{"~$" + name, ".~lock." + name + "#", name + ".tmp", "." + name + ".swp"};
      const std::string side_name = rng->pick(names);
      if (side_name == name || side_name == "README.txt" || side_name == "README_VANTREL.txt") break;
      const fs::path p = d->local.parent_path() / side_name;
      const std::string content = new_content(*d, false);
      write_bytes(p, content);
      set_mtime(p, wall());
      const bool temporary = is_temporary_file(p, false);
      auto it = std::find_if(d->sides.begin(), d->sides.end(), [&](const Side& s) { return s.name == side_name; });
      if (it == d->sides.end()) {
        d->sides.push_back({side_name, content, temporary});
      } else {
        it->content = content;
      }
      trace(who + (temporary ? "temporary file " : "document ") + side_name + " beside: " + describe_bytes(content));
      break;
    }
    case PAGE:
      if (d->poll_every == 0) d->page_open_since = now();
      d->poll_every = static_cast<int>(rng->pick(std::vector<int>{0, 0, 2, 5, 30}));
      d->next_poll = now();
      trace(who +
            (d->poll_every == 0 ? "web page closed" : "web page polls every " + std::to_string(d->poll_every) + " s"));
      break;
    case WAIT:
    case OPEN_ANOTHER:
      break;
  }
}

// ---- faults -----------------------------------------------------------------------------------

Cloud& Runner::World::pick_cloud() {
  std::vector<std::size_t> used;
  for (const Doc& d : docs) {
    if (d.alive && std::find(used.begin(), used.end(), d.cloud) == used.end()) used.push_back(d.cloud);
  }
  if (used.empty()) used.push_back(0);
  return clouds[rng->pick(used)];
}

void Runner::World::go_offline(std::size_t c, std::optional<double> heal_after) {
  Cloud& cloud = clouds[c];
  if (!cloud.offline) {
    cloud.sim->go_offline();
    cloud.offline = true;
  }
  for (Doc& d : docs) {
    if (d.alive && d.cloud == c) d.cloud_unreachable = true;
  }
  if (heal_after) later(*heal_after, cloud.domain + " back online", [this, c] { go_online(c); });
}

void Runner::World::go_online(std::size_t c) {
  Cloud& cloud = clouds[c];
  if (!cloud.offline) return;
  cloud.sim->go_online();
  cloud.offline = false;
}

// The rescue folder becomes a plain file: nothing can be created below it, whoever runs the tests
// (permissions do not bind the super-user).
void Runner::World::block_rescue() {
  if (rescue_blocked) return;
  fs::create_directories(rescue_root);
  fs::rename(rescue_root, fs::path(rescue_root).concat(".away"));
  write_bytes(rescue_root, "not a folder");
  rescue_blocked = true;
}

void Runner::World::unblock_rescue() {
  if (!rescue_blocked) return;
  fs::remove(rescue_root);
  fs::rename(fs::path(rescue_root).concat(".away"), rescue_root);
  rescue_blocked = false;
}

void Runner::World::heal_all() {
  for (std::size_t c = 0; c < clouds.size(); ++c) {
    Cloud& cloud = clouds[c];
    go_online(c);
    cloud.sim->clear_faults();
    if (cloud.token_removed) cloud.sim->add_token(cloud.token, USER);
    cloud.token_removed = false;
    for (const std::string& p : cloud.cannot_lock) cloud.sim->set_can_user_lock(p, true);
    cloud.cannot_lock.clear();
    for (const std::string& p : cloud.others_locks) {
      const std::optional<sim::LockInfo> lock = cloud.sim->lock_of(p);
      if (lock && lock->user == OTHER_USER) cloud.sim->lock_as(p, OTHER_USER, 0);  // lapses now
    }
    cloud.others_locks.clear();
    const std::set<std::string> colleague = cloud.colleague_locks;
    for (const std::string& p : colleague) colleague_leaves(c, p);
  }
  unblock_rescue();
  heal_immutable();
  heal_db();
}

void Runner::World::fault() {
  enum Kind {
    OUTAGE,
    DROPPED,
    UNREACHABLE_DOMAIN,
    CUT_UPLOAD,
    ERROR_500,
    REDIRECT,
    NOT_JSON,
    LOCKED_CAN_LOCK,
    LOCKED_CANNOT_LOCK,
    LOCKED_NO_FIELD,
    UNAUTHORIZED,
    FORBIDDEN_PROHIBITED,
    FORBIDDEN,
    SLOW,
    RESCUE_BLOCKED,
    RESTART
  };
  static const std::vector<std::string> NAMES = {"outage (refused connections)",
                                                 "dropped connections",
                                                 "domain unreachable while others work",
                                                 "connection dropped mid-upload",
                                                 "500",
                                                 "3xx redirect",
                                                 "answer that is not JSON",
                                                 "423, canUserLockFile true",
                                                 "423, canUserLockFile false",
                                                 "423, no canUserLockFile",
                                                 "401",
                                                 "403 prohibited",
                                                 "403",
                                                 "slow answer",
                                                 "Desktop rescue folder not writable",
                                                 "restart"};
  static const std::vector<int> WEIGHTS = {5, 2, 2, 3, 4, 3, 3, 1, 2, 1, 3, 2, 2, 2, 3, 5};
  auto kind = static_cast<Kind>(rng->weighted(WEIGHTS));
  if (kind == UNREACHABLE_DOMAIN) {
    // One cloud stays away until the schedule heals while the other one works; both need a session.
    bool on_second = false;
    for (const Doc& d : docs) on_second = on_second || (d.alive && d.cloud == 1);
    if (!on_second) open_session(1, std::nullopt);
    bool on_first = false;
    for (const Doc& d : docs) on_first = on_first || (d.alive && d.cloud == 0);
    if (!on_first && docs.size() < 6) open_session(0, std::nullopt);
  }
  ++figures.faults[NAMES[kind]];
  Cloud& cloud = pick_cloud();
  const std::size_t c = static_cast<std::size_t>(&cloud - clouds.data());
  const std::string where = cloud.domain + ": ";
  auto some_route = [this](std::vector<std::string_view> routes) { return std::string(rng->pick(routes)); };
  auto times = [this](int lo, int hi) { return static_cast<int>(rng->between(lo, hi)); };
  switch (kind) {
    case OUTAGE: {
      std::optional<double> heal;
      if (rng->chance(750)) heal = static_cast<double>(rng->between(3, 600));
      go_offline(c, heal);
      trace(where + NAMES[kind] + (heal ? " for " + std::to_string(static_cast<int>(*heal)) + " s" : " until healed"));
      break;
    }
    case DROPPED: {
      const int n = times(1, 4);
      cloud.sim->inject(sim::ANY_ROUTE, sim::Fault::cut_after(0, n));
      trace(where + "the next " + std::to_string(n) + " connections dropped");
      break;
    }
    case UNREACHABLE_DOMAIN:
      go_offline(1, std::nullopt);
      trace(clouds[1].domain + ": unreachable until healed while " + clouds[0].domain + " works");
      break;
    case CUT_UPLOAD: {
      const std::uint64_t bytes = static_cast<std::uint64_t>(rng->between(0, 64));
      cloud.sim->inject(sim::ROUTE_UPLOAD, sim::Fault::cut_after(bytes, times(1, 2)));
      trace(where + "next upload cut after " + std::to_string(bytes) + " bytes");
      break;
    }
    case ERROR_500: {
      const std::string route =
          some_route({sim::ROUTE_UPLOAD, sim::ROUTE_LOCK, sim::ROUTE_UNLOCK, sim::ROUTE_METADATA});
      const int status = rng->pick(std::vector<int>{500, 502, 503});
      const int n = times(1, 12);
      cloud.sim->inject(route, sim::Fault::answer(status, {}, std::nullopt, n));
      trace(where + route + " answers " + std::to_string(status) + " " + std::to_string(n) + " times");
      break;
    }
    case REDIRECT: {
      const std::string route = some_route({sim::ROUTE_UPLOAD, sim::ROUTE_UPLOAD, sim::ROUTE_LOCK, sim::ROUTE_UNLOCK});
      const int status = rng->pick(std::vector<int>{301, 302, 303});
      // A page that answers 200 to a GET: a redirect that is followed looks like success.
      cloud.sim->inject(
          route, sim::Fault::answer(status, {{"Location", cloud.url + "/downloads/test/vt-client-check.txt"}}, "moved",
                                    times(1, 3)));
      trace(where + route + " redirected with " + std::to_string(status));
      break;
    }
    case NOT_JSON: {
      const std::string route =
          some_route({sim::ROUTE_LOCK, sim::ROUTE_UNLOCK, sim::ROUTE_METADATA, sim::ROUTE_UPLOAD});
      // Lock and metadata answers are read; a 200 upload or unlock that did nothing would be a
      // cloud that lies, so those get an error page.
      const int status = route == sim::ROUTE_UPLOAD || route == sim::ROUTE_UNLOCK ? 502 : 200;
      cloud.sim->inject(route, sim::Fault::answer(status, {{"Content-Type", "text/html"}},
                                                  "<html><body>Service</body></html>", times(1, 4)));
      trace(where + route + " answers " + std::to_string(status) + " with HTML");
      break;
    }
    case LOCKED_CAN_LOCK:
    case LOCKED_CANNOT_LOCK:
    case LOCKED_NO_FIELD: {
      Doc* d = pick_doc();
      if (d == nullptr) break;
      Cloud& owner = clouds[d->cloud];
      const double lifetime = static_cast<double>(rng->between(20, 2400));
      owner.sim->lock_as(d->fs_path, OTHER_USER, lifetime);
      owner.others_locks.insert(d->fs_path);
      if (kind == LOCKED_CANNOT_LOCK) {
        owner.sim->set_can_user_lock(d->fs_path, false);
        owner.cannot_lock.insert(d->fs_path);
      } else if (kind == LOCKED_NO_FIELD) {
        owner.sim->inject(sim::ROUTE_METADATA, sim::Fault::answer(200, {{"Content-Type", "application/json"}},
                                                                  R"({"path": "elsewhere"})", times(1, 5)));
      }
      trace("doc" + std::to_string(d->id) + " locked by " + OTHER_USER + " for " +
            std::to_string(static_cast<int>(lifetime)) + " s: " + NAMES[kind]);
      break;
    }
    case UNAUTHORIZED:
      if (rng->chance(400)) {
        cloud.sim->remove_token(cloud.token);
        cloud.token_removed = true;
        const double heal = static_cast<double>(rng->between(5, 900));
        later(heal, cloud.domain + ": access token accepted again", [this, c] {
          clouds[c].sim->add_token(clouds[c].token, USER);
          clouds[c].token_removed = false;
        });
        trace(where + "access token refused for " + std::to_string(static_cast<int>(heal)) + " s");
      } else {
        const std::string route = some_route({sim::ROUTE_UPLOAD, sim::ROUTE_LOCK, sim::ROUTE_UNLOCK});
        const int n = times(1, 12);
        cloud.sim->inject(route, sim::Fault::answer(401, {}, std::nullopt, n));
        trace(where + route + " answers 401 " + std::to_string(n) + " times");
      }
      break;
    case FORBIDDEN_PROHIBITED:
    case FORBIDDEN: {
      const std::string route =
          rng->chance(800) ? std::string(sim::ROUTE_UPLOAD) : some_route({sim::ROUTE_LOCK, sim::ROUTE_UNLOCK});
      const int n = rng->chance(300) ? -1 : times(1, 12);
      sim::HeaderList headers;
      if (kind == FORBIDDEN_PROHIBITED) headers.emplace_back("X-Vantrel-ErrorCode", "prohibited");
      cloud.sim->inject(route, sim::Fault::answer(403, headers, std::nullopt, n));
      trace(where + route + " answers " + NAMES[kind] + (n < 0 ? " until healed" : " " + std::to_string(n) + " times"));
      break;
    }
    case SLOW: {
      const std::string route =
          some_route({sim::ROUTE_UPLOAD, sim::ROUTE_LOCK, sim::ROUTE_UNLOCK, sim::ROUTE_METADATA, sim::ROUTE_ONLINE});
      const double seconds = static_cast<double>(rng->between(1, 700));
      cloud.sim->inject(route, sim::Fault::delay(seconds, times(1, 2)));
      trace(where + route + " answers after " + std::to_string(static_cast<int>(seconds)) + " s");
      break;
    }
    case RESCUE_BLOCKED: {
      block_rescue();
      if (rng->chance(700)) {
        const double heal = static_cast<double>(rng->between(5, 3000));
        later(heal, "Desktop rescue folder writable again", [this] { unblock_rescue(); });
        trace("Desktop rescue folder not writable for " + std::to_string(static_cast<int>(heal)) + " s");
      } else {
        trace("Desktop rescue folder not writable until healed");
      }
      break;
    }
    case RESTART:
      restart();
      break;
  }
}

// ---- faults of the second stream --------------------------------------------------------------

void Runner::World::extra() {
  enum Kind {
    SCRATCH_FOLDERS,
    UNCHANGEABLE_FOLDER,
    DB_FAILS_AFTER_UPLOAD,
    CRASH_AFTER_UPLOAD,
    CLOSE_AND_REOPEN,
    KEEP_SAVING_UNDER_REFUSALS,
    SAVE_BY_RENAME,
    REPLACED_BY_FOLDER,
    WALL_CLOCK_BACK,
    WALL_CLOCK_FORWARD,
    COLLEAGUE_EDITS,
    SAVE_AND_CLOSE
  };
  static const std::vector<std::string> NAMES = {"scratch sub-folders swapped during a walk",
                                                 "edit folder unchangeable (rescue source cannot be removed)",
                                                 "database fails on the write after a good upload",
                                                 "crash between an upload and its row write",
                                                 "close and reopen within seconds",
                                                 "kept open and saving while uploads are refused",
                                                 "save by a temporary file renamed over the copy",
                                                 "copy replaced by a folder of the same name",
                                                 "wall clock set back",
                                                 "wall clock set forward",
                                                 "colleague locks, edits and unlocks",
                                                 "save and close at once"};
  static const std::vector<int> WEIGHTS = {3, 3, 3, 2, 5, 1, 4, 2, 2, 2, 4, 5};
  const auto kind = static_cast<Kind>(rng2->weighted(WEIGHTS));
  clock.fire_all();  // an application finishes the write under way before it does anything else
  std::vector<std::size_t> usable;
  for (const Doc& d : docs) {
    if (d.alive && !d.deleted_for_good && !d.recreate_pending && !taken_after_close(d)) usable.push_back(d.id);
  }
  if (usable.empty()) return;
  const std::size_t id = usable[static_cast<std::size_t>(rng2->below(usable.size()))];
  const bool unchangeable = immutable.count(docs[id].local.parent_path()) != 0;
  const bool is_action = kind == CLOSE_AND_REOPEN || kind == SAVE_BY_RENAME || kind == SAVE_AND_CLOSE;
  ++(is_action ? figures.actions : figures.faults)[NAMES[kind]];
  const std::string who = "doc" + std::to_string(id) + " ";
  switch (kind) {
    case SCRATCH_FOLDERS:
      if (!unchangeable) churn(docs[id]);
      break;
    case UNCHANGEABLE_FOLDER:
      make_immutable(docs[id], rng2->chance(800));
      break;
    case DB_FAILS_AFTER_UPLOAD:
      arm_db_fault();
      break;
    case CRASH_AFTER_UPLOAD:
      arm_crash(docs[id]);
      break;
    case CLOSE_AND_REOPEN:
      close_and_reopen(docs[id]);
      break;
    case KEEP_SAVING_UNDER_REFUSALS:
      keep_saving_under_refusals(docs[id]);
      break;
    case SAVE_BY_RENAME:
      if (unchangeable) {
        save(docs[id], extra_content(docs[id]));
        trace(who + "save (in place: the folder cannot be changed)");
      } else {
        save_by_rename(docs[id], extra_content(docs[id]));
      }
      break;
    case REPLACED_BY_FOLDER:
      if (!unchangeable) replace_by_folder(docs[id]);
      break;
    case WALL_CLOCK_BACK:
    case WALL_CLOCK_FORWARD: {
      const double seconds =
          static_cast<double>(kind == WALL_CLOCK_BACK ? -rng2->between(60, 3600) : rng2->between(60, 7200));
      clock.jump_wall(seconds);
      disturbed_at = now();
      trace("the wall clock jumps by " + std::to_string(static_cast<int>(seconds)) + " s");
      if (rng2->chance(500)) {
        later(static_cast<double>(rng2->between(20, 900)), "the wall clock is set right again", [this, seconds] {
          clock.jump_wall(-seconds);
          disturbed_at = now();
        });
      }
      break;
    }
    case COLLEAGUE_EDITS:
      colleague_edits(docs[id]);
      break;
    case SAVE_AND_CLOSE: {
      Doc& d = docs[id];
      const std::string content = extra_content(d);
      save(d, content);
      d.open = false;
      trace(who + "saved " + describe_bytes(content) + " and closed");
      break;
    }
  }
}

std::string Runner::World::extra_content(Doc& d) {
  ++d.saves;
  return "s" + std::to_string(seed) + "d" + std::to_string(d.id) + "v" + std::to_string(d.saves) + "x " +
         rng2->text(static_cast<std::size_t>(rng2->between(1, 80)));
}

// Documents beside the copy and scratch sub-folders that the application swaps for new ones while a
// walk of the folder rescues a file: the walk meets entries that vanished under it.
void Runner::World::churn(Doc& d) {
  const fs::path folder = d.local.parent_path();
  const int documents = static_cast<int>(rng2->between(2, 6));
  const int scratch = static_cast<int>(rng2->between(3, 12));
  for (int k = 0; k < documents; ++k) {
    // With four documents or more, the last goes in a sub-folder that the application renames
    // during walks, document and all: a walk that misses it has not seen everything.
    const std::string dir = documents >= 4 && k == documents - 1 ? "attachments/" : "";
    const std::string name = dir + "part " + std::to_string(d.sides.size()) + ".txt";
    const std::string content = extra_content(d);
    if (!dir.empty()) fs::create_directories(folder / dir);
    write_bytes(folder / name, content);
    set_mtime(folder / name, wall());
    d.sides.push_back({name, content, false});
  }
  for (int k = 0; k < scratch; ++k) {
    const fs::path sub = folder / ("scratch" + std::to_string(k));
    fs::create_directories(sub);
    write_bytes(sub / "~chunk.tmp", "scratch");
  }
  d.churns = 3;
  trace("doc" + std::to_string(d.id) + " " + std::to_string(documents) + " documents and " + std::to_string(scratch) +
        " scratch sub-folders beside; the application swaps the sub-folders during walks");
}

void Runner::World::app_swaps_scratch(Doc& d, bool replayed) {
  --d.churns;
  if (replayed) {
    rename_attachments(d, true);
    return;
  }
  const fs::path folder = d.local.parent_path();
  std::error_code ec;
  std::vector<fs::path> old;
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
    if (e.is_directory(ec) && e.path().filename().string().rfind("scratch", 0) == 0) old.push_back(e.path());
  }
  for (const fs::path& p : old) fs::remove_all(p, ec);
  for (std::size_t k = 0; k < old.size(); ++k) {
    fs::create_directories(folder / ("scratch-" + std::to_string(d.churns) + "-" + std::to_string(k)), ec);
  }
  trace("doc" + std::to_string(d.id) + " the application swaps " + std::to_string(old.size()) +
        " scratch sub-folders during a walk");
  rename_attachments(d, false);
}

// The application renames the attachments sub-folder, document and all. `replayed`: a killed
// child renamed it already, and only the new name is learnt here.
void Runner::World::rename_attachments(Doc& d, bool replayed) {
  const fs::path folder = d.local.parent_path();
  const std::string renamed = "attachments-" + std::to_string(d.churns);
  std::set<std::string> moved;  // sub-folders renamed in this call: every document in them follows
  for (Side& s : d.sides) {
    const std::size_t slash = s.name.find('/');
    if (s.name.rfind("attachments", 0) != 0 || slash == std::string::npos) continue;
    const std::string from = s.name.substr(0, slash);
    std::error_code ec;
    if (replayed) {
      if (!fs::exists(folder / renamed / s.name.substr(slash + 1), ec)) continue;
    } else if (moved.count(from) == 0) {
      fs::rename(folder / from, folder / renamed, ec);
      if (ec) continue;  // gone with its document (rescued), or the folder cannot be changed
      moved.insert(from);
      trace("doc" + std::to_string(d.id) + " the application renames " + from + " to " + renamed);
    }
    s.name = renamed + s.name.substr(slash);
  }
}

// The edit folder cannot be changed for a while (on another system: a document held open without
// delete sharing): a rescue can copy a file out but not remove it. A document beside gives the
// rescue scan something to try.
void Runner::World::make_immutable(Doc& d, bool heal_later) {
  const fs::path folder = d.local.parent_path();
  std::error_code ec;
  if (immutable.count(folder) != 0 || !fs::is_directory(folder, ec)) return;
  const std::string name = "kept " + std::to_string(d.sides.size()) + ".docx";
  const std::string content = extra_content(d);
  write_bytes(folder / name, content);
  set_mtime(folder / name, wall());
  d.sides.push_back({name, content, false});
  if (!set_immutable(folder, true)) {
    ++figures.faults["(unchangeable folders not available here)"];
    return;
  }
  immutable.insert(folder);
  const std::string who = "doc" + std::to_string(d.id) + " ";
  if (heal_later) {
    const double seconds = static_cast<double>(rng2->between(30, 2400));
    later(seconds, who + "edit folder can be changed again", [this, folder] {
      if (immutable.erase(folder) != 0) set_immutable(folder, false);
    });
    trace(who + "document " + name + " beside; the edit folder cannot be changed for " +
          std::to_string(static_cast<int>(seconds)) + " s");
  } else {
    trace(who + "document " + name + " beside; the edit folder cannot be changed until healed");
  }
}

void Runner::World::heal_immutable() {
  for (const fs::path& folder : immutable) set_immutable(folder, false);
  immutable.clear();
}

// The colleague takes the lock only when nobody holds it and the session does not believe it holds
// one; she writes a version and leaves after a while.
void Runner::World::colleague_edits(Doc& d) {
  Cloud& cloud = clouds[d.cloud];
  if (cloud.sim->lock_of(d.fs_path) || d.state.find("token=yes") != std::string::npos) return;
  const std::size_t c = d.cloud;
  const std::string path = d.fs_path;
  const double hold = static_cast<double>(rng2->between(20, 900));
  cloud.sim->lock_as(path, COLLEAGUE, hold + 60);
  cloud.sim->set_can_user_lock(path, false);
  cloud.colleague_locks.insert(path);
  const std::string content = "colleague s" + std::to_string(seed) + "d" + std::to_string(d.id) + " " +
                              rng2->text(static_cast<std::size_t>(rng2->between(1, 60)));
  later(static_cast<double>(rng2->between(1, static_cast<std::int64_t>(hold))),
        std::string(COLLEAGUE) + " saves a version of doc" + std::to_string(d.id), [this, c, path, content] {
          const std::optional<sim::LockInfo> lock = clouds[c].sim->lock_of(path);
          if (lock && lock->user == COLLEAGUE) clouds[c].sim->put_file(path, content, COLLEAGUE);
        });
  later(hold, std::string(COLLEAGUE) + " unlocks doc" + std::to_string(d.id),
        [this, c, path] { colleague_leaves(c, path); });
  trace("doc" + std::to_string(d.id) + " locked by " + COLLEAGUE + " for " + std::to_string(static_cast<int>(hold)) +
        " s; the user may not lock meanwhile");
}

void Runner::World::colleague_leaves(std::size_t c, const std::string& path) {
  Cloud& cloud = clouds[c];
  if (cloud.colleague_locks.erase(path) == 0) return;
  const std::optional<sim::LockInfo> lock = cloud.sim->lock_of(path);
  if (lock && lock->user == COLLEAGUE) cloud.sim->lock_as(path, COLLEAGUE, 0);  // lapses now
  if (cloud.cannot_lock.count(path) == 0) cloud.sim->set_can_user_lock(path, true);
}

// On a simulator's thread, in the middle of a pass: the upload is stored and not yet answered.
void Runner::World::on_upload_stored(std::size_t c, const std::string& path, const std::string& user) {
  std::lock_guard guard(hook_mutex);
  if (user == USER) {
    const std::optional<sim::LockInfo> lock = clouds[c].sim->lock_of(path);
    const auto it = seen.find({c, path});
    if (lock && lock->user == COLLEAGUE && it != seen.end() && it->second.find("token=yes") != std::string::npos) {
      hook_problems.push_back("an upload of " + path + " over " + COLLEAGUE +
                              "'s lock by a session that takes her lock for its own (last seen: " + it->second + ")");
    }
  }
  if (user != USER) return;
  if (doomed_pid > 0 && killed_at.empty()) {
    // The process that sent it dies now: it never sees the answer, nor writes the row.
    ::kill(doomed_pid, SIGKILL);
    killed_at = path;
  }
  if (db_fault == DbFault::armed) db_fault = DbFault::failing;
}

void Runner::World::after_tick_faults() {
  DbFault fault;
  std::vector<std::string> found;
  {
    std::lock_guard guard(hook_mutex);
    fault = db_fault;
    found.swap(hook_problems);
  }
  for (const std::string& p : found) problem(p);
  if (fault != DbFault::failing) return;
  db_failed_at = now();
  if (!db_heals_at) {
    db_heals_at = now() + db_fault_lasts;
    trace("an upload was accepted: the database fails on writes for " +
          std::to_string(static_cast<int>(db_fault_lasts)) + " s");
  }
  if (now() >= *db_heals_at) heal_db();
}

void Runner::World::heal_db() {
  std::uint64_t failed_writes = 0;
  {
    std::lock_guard guard(hook_mutex);
    if (db_fault == DbFault::none) return;
    db_fault = DbFault::none;
    failed_writes = std::exchange(db_writes_failed, 0);
  }
  db_heals_at.reset();
  figures.faults["(database writes that failed)"] += failed_writes;
  trace("the database works again after " + std::to_string(failed_writes) + " failed writes");
}

// The database's seam on this schedule's services: row writes fail while the fault is on. The
// edit endpoint's insert is left alone, it follows no cloud call.
void Runner::World::install_db_fault() {
  services->db().set_write_fault([this](std::string_view operation) {
    if (operation == "add_file") return SQLITE_OK;
    std::lock_guard guard(hook_mutex);
    if (db_fault != DbFault::failing) return SQLITE_OK;
    ++db_writes_failed;
    return db_fault_code;
  });
}

// The database fails on row writes from the moment the next upload of ours is stored, busy beyond
// its time-out or failing outright, for that pass only or for a while.
void Runner::World::arm_db_fault() {
  static const std::vector<std::pair<int, std::string>> CONDITIONS = {{SQLITE_BUSY, "busy beyond its time-out"},
                                                                      {SQLITE_LOCKED, "locked"},
                                                                      {SQLITE_IOERR_WRITE, "an I/O error"},
                                                                      {SQLITE_FULL, "a full disk"}};
  const auto& [code, what] = CONDITIONS[rng3->weighted({5, 1, 2, 2})];
  db_fault_lasts = rng3->chance(400) ? 0 : static_cast<double>(rng3->between(5, 1200));
  {
    std::lock_guard guard(hook_mutex);
    db_fault = DbFault::armed;
    db_fault_code = code;
    db_writes_failed = 0;
  }
  db_heals_at.reset();
  trace("the database fails (" + what + ") on the writes after the next upload is accepted");
}

// A save, and the process killed in the next tick: at the upload when the pass makes one.
void Runner::World::arm_crash(Doc& drawn) {
  // Rather a session whose next pass uploads: one not waiting out a back-off, on a cloud that answers.
  std::vector<Doc*> ready;
  for (Doc& d : docs) {
    if (d.alive && !d.deleted_for_good && !d.recreate_pending && !clouds[d.cloud].offline &&
        d.state.find("push_attempt=0 ") != std::string::npos) {
      ready.push_back(&d);
    }
  }
  Doc& d = ready.empty() ? drawn : *ready[static_cast<std::size_t>(rng3->below(ready.size()))];
  const std::string content = "s" + std::to_string(seed) + "d" + std::to_string(d.id) + "v" +
                              std::to_string(++d.saves) + "k " +
                              rng3->text(static_cast<std::size_t>(rng3->between(1, 90)));
  save(d, content);
  trace("doc" + std::to_string(d.id) + " save " + describe_bytes(content));
  crash_armed = true;
  trace("the process is killed in the next tick, right after its upload if it makes one");
}

// The tick runs in a forked child that is killed with SIGKILL: by the simulator's hook as soon as
// an upload of ours is stored (before the answer, so before its row is written), or once the tick
// is over when it uploaded nothing. The parent keeps the simulators and the runner's books, replays
// the child's error lines, and restarts from what the child left in the folders, the database and
// the cloud.
void Runner::World::tick_in_doomed_child() {
  clock.fire_all();  // the applications' writes under way land before the fork
  int fds[2];
  if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::system_error(err, std::generic_category(), "fork");
  }
  if (pid == 0) {
    ::close(fds[0]);
    doomed_fd = fds[1];
    try {
      if (passive) {
        monitor->tick_passive();
      } else {
        monitor->tick_active();
      }
    } catch (...) {
    }
    while (::write(doomed_fd, "D", 1) < 0 && errno == EINTR) {
    }
    for (;;) ::pause();  // killed by the parent
  }
  ::close(fds[1]);
  {
    std::lock_guard guard(hook_mutex);
    doomed_pid = pid;
    killed_at.clear();
  }
  std::string got;
  bool hung = false;
  const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(give_up_at - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      hung = true;
      break;
    }
    char chunk[4096];
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the child is gone
    got.append(chunk, static_cast<std::size_t>(n));
    if (!got.empty() && got.back() == 'D') ::kill(pid, SIGKILL);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  std::string path;
  {
    std::lock_guard guard(hook_mutex);
    doomed_pid = -1;
    path = killed_at;
  }
  // The child's error lines, framed as "M<length>:<line>".
  for (std::size_t at = 0; at < got.size() && got[at] == 'M';) {
    const std::size_t colon = got.find(':', at);
    if (colon == std::string::npos) break;
    const std::size_t length = std::strtoull(got.c_str() + at + 1, nullptr, 10);
    if (colon + 1 + length > got.size()) break;
    on_error_line(got.substr(colon + 1, length), true);
    at = colon + 1 + length;
  }
  const std::string when = hung           ? "killed: the tick did not end within 60 s"
                           : path.empty() ? "killed after a tick without an upload"
                                          : "killed after its upload of " + path + " was stored";
  ++figures.faults[hung           ? "(crash: the tick hung)"
                   : path.empty() ? "(crash: after a tick without an upload)"
                                  : "(crash: after an upload, before its row write)"];
  trace(when);
  restart();
}

// Uploads are refused for longer than the back-off lasts while the application keeps the file
// open and saves now and then: the session gives up with the file open.
void Runner::World::keep_saving_under_refusals(Doc& d) {
  const std::size_t id = d.id;
  Cloud& cloud = clouds[d.cloud];
  const int status = rng2->pick(std::vector<int>{500, 503, 403});
  cloud.sim->inject(sim::ROUTE_UPLOAD, sim::Fault::answer(status, {}, std::nullopt, -1));
  d.open = true;
  const double until = now() + static_cast<double>(rng2->between(2100, 2700));
  trace("doc" + std::to_string(id) + " kept open and saved now and then while " + cloud.domain + " answers uploads " +
        std::to_string(status) + " until healed");
  while (now() < until) {
    run_for(static_cast<double>(rng2->between(30, 400)), MAX_IDLE_STEP_PLAY);
    Doc& again = docs[id];
    std::error_code ec;
    if (!again.alive || !again.open || !again.exists || again.recreate_pending ||
        !fs::is_directory(again.local.parent_path(), ec)) {
      break;
    }
    const std::string content = extra_content(again);
    save(again, content);
    trace("doc" + std::to_string(id) + " autosave " + describe_bytes(content));
  }
}

// The application removes the copy and makes a folder of its name for a while, then writes the
// file again.
void Runner::World::replace_by_folder(Doc& d) {
  clock.fire_all();  // the application finishes the write under way first
  std::error_code ec;
  fs::remove(d.local, ec);
  fs::create_directory(d.local, ec);
  write_bytes(d.local / "~piece.tmp", "piece");
  d.exists = false;
  d.recreate_pending = true;
  const std::string content = extra_content(d);
  const std::size_t id = d.id;
  later(static_cast<double>(rng2->between(2, 120)),
        "doc" + std::to_string(id) + " re-created over the folder of its name " + describe_bytes(content),
        [this, id, content] {
          Doc& again = docs[id];
          again.recreate_pending = false;
          std::error_code ec2;
          const fs::path folder = again.local.parent_path();
          if (!fs::is_directory(folder, ec2) || immutable.count(folder) != 0) {
            again.deleted_for_good = true;
            ++figures.saves_refused;
            trace("doc" + std::to_string(id) + " re-create failed: the edit folder is gone");
            return;
          }
          fs::remove_all(again.local, ec2);
          save(again, content);
        });
  trace("doc" + std::to_string(id) + " replaced by a folder of the same name");
}

void Runner::World::save_by_rename(Doc& d, const std::string& content) {
  const fs::path temporary = d.local.parent_path() / (d.local.filename().string() + ".tmp");
  write_bytes(temporary, content);
  set_mtime(temporary, wall());
  saved(d);
  fs::rename(temporary, d.local);
  d.content = content;
  d.exists = true;
  d.first_saved.emplace(content, now());
  trace("doc" + std::to_string(d.id) + " saved by renaming a temporary file over it: " + describe_bytes(content));
}

void Runner::World::close_and_reopen(Doc& d) {
  const std::size_t id = d.id;
  d.open = false;
  const double seconds = static_cast<double>(rng2->between(1, 6));
  trace("doc" + std::to_string(id) + " closed, to be opened again in " + std::to_string(static_cast<int>(seconds)) +
        " s");
  run_for(seconds, MAX_IDLE_STEP_PLAY);
  Doc& again = docs[id];
  if (!again.alive || again.deleted_for_good || !again.exists || again.recreate_pending || taken_after_close(again)) {
    return;
  }
  reopened(again);
  trace("doc" + std::to_string(id) + " opened again");
}

// A file opened again after its lock was released is locked in the next passes, when nothing
// keeps the session from calling the cloud.
void Runner::World::reopened(Doc& d) {
  const bool was_closed = !d.open;
  d.open = true;
  d.reopened_at.reset();
  if (!was_closed || d.lock_exhausted || passive || !monitor->net_monitor().online() || clouds[d.cloud].offline) return;
  const bool released = d.state.rfind("status=unlocked", 0) == 0 || d.state.rfind("status=pending_delete", 0) == 0;
  if (!released || d.state.find(" push_attempt=0 ") == std::string::npos) return;
  if (clouds[d.cloud].sim->lock_of(d.fs_path)) return;
  d.reopened_at = now();
}

// ---- checks -----------------------------------------------------------------------------------

namespace {

// A call the cloud refused, answered with something the pass cannot read (an injected answer), or
// cut in the middle of its answer.
bool refused(const sim::RecordedRequest& r) {
  if (r.outcome == "cut" || r.outcome == "stalled") return true;
  return r.outcome == "answered" && (r.injected || r.status == 401 || r.status == 403 || r.status >= 500);
}

}  // namespace

void Runner::World::check_open_files() {
  for (Doc& d : docs) {
    if (!d.open || !d.exists || d.recreate_pending || d.deleted_for_good) continue;
    std::error_code ec;
    if (fs::is_regular_file(d.local, ec)) continue;
    problem("doc" + std::to_string(d.id) + " " + d.fs_path +
            " was moved or deleted while the application had it open (last seen: " + d.state + ")");
    d.open = false;
  }
}

void Runner::World::check_reopened_locks() {
  constexpr double WITHIN = 10;
  for (Doc& d : docs) {
    if (!d.reopened_at) continue;
    if (!d.alive || !d.open || !d.exists || d.lock_exhausted) {
      d.reopened_at.reset();
      continue;
    }
    if (now() < *d.reopened_at + WITHIN) continue;
    const double from = *d.reopened_at;
    d.reopened_at.reset();
    bool locked = false;
    // A lock is not taken while the row that records it cannot be written.
    bool disturbed = clouds[d.cloud].offline || db_failed_at >= from;
    for (const sim::RecordedRequest& r : clouds[d.cloud].sim->requests()) {
      if (r.at < from) continue;
      if (r.route == sim::ROUTE_LOCK && r.user == USER && r.cloud_path == d.fs_path) locked = true;
      if (refused(r)) disturbed = true;
    }
    if (!locked && !disturbed) {
      problem("doc" + std::to_string(d.id) + " " + d.fs_path + " was opened again at t+" +
              std::to_string(static_cast<long long>(from - START_TIME)) + " and no lock was asked for within " +
              std::to_string(static_cast<int>(WITHIN)) + " s (last seen: " + d.state + ")");
    }
  }
}

// The order of the cloud calls of one edit session: the page's poll takes the last change before
// the copy is deleted, a save made while the lock was held is uploaded before the lock is
// released, and a give-up after failed passes had a refusal of the cloud behind it.
void Runner::World::check_uploads_and_unlocks(const Doc& d) {
  const Cloud& cloud = clouds[d.cloud];
  const std::vector<sim::RecordedRequest> requests = cloud.sim->requests();
  auto ours = [&](const sim::RecordedRequest& r) {
    return r.user == USER && r.cloud_path == d.fs_path && r.at >= d.opened_at;
  };
  const std::string who = "doc" + std::to_string(d.id) + " " + d.fs_path + ": ";

  if (!d.alive && !d.given_up && !d.ended_by_sweep && d.poll_every != 0) {
    double changed = -1;
    bool flag_cleared = false;
    for (const sim::RecordedRequest& r : requests) {
      if (!ours(r) || r.outcome != "answered" || r.injected) continue;
      if ((r.route == sim::ROUTE_UPLOAD && r.status == 200) || (r.route == sim::ROUTE_LOCK && r.status == 200) ||
          (r.route == sim::ROUTE_UNLOCK && (r.status == 200 || r.status == 404))) {
        changed = r.at;
        flag_cleared = false;
      } else if (r.route == sim::ROUTE_LOCK && r.status == 423) {
        flag_cleared = true;  // a lock taken as held without a token clears the flag
      }
    }
    if (changed >= 0 && !flag_cleared && d.page_open_since <= changed && d.last_modified_poll <= changed) {
      problem(who + "the copy was deleted before the web page's poll took the change of t+" +
              std::to_string(static_cast<long long>(changed - START_TIME)));
    }
  }

  if (!d.given_up) {
    std::set<std::string> uploaded;
    for (const sim::FileVersion& v : cloud.sim->versions_of(d.fs_path)) {
      if (v.user != USER || v.seq == 0 || v.at < d.opened_at || !uploaded.insert(v.content).second) continue;
      const auto saved = d.first_saved.find(v.content);
      if (saved == d.first_saved.end()) continue;
      for (const sim::RecordedRequest& u : requests) {
        if (!ours(u) || u.route != sim::ROUTE_UNLOCK || u.status != 200 || u.injected || u.at < saved->second ||
            u.seq > v.seq) {
          continue;
        }
        const bool tried = std::any_of(requests.begin(), requests.end(), [&](const sim::RecordedRequest& w) {
          return ours(w) && w.route == sim::ROUTE_UPLOAD && w.at >= saved->second && w.seq < u.seq;
        });
        if (!tried) {
          problem(who + "the lock was released at t+" + std::to_string(static_cast<long long>(u.at - START_TIME)) +
                  " before the save of t+" + std::to_string(static_cast<long long>(saved->second - START_TIME)) +
                  " was uploaded");
          break;
        }
      }
    }
  }

  // Connection errors count as failed passes only while the first cloud, which the reference ping
  // asks, answers and the session's own cloud does not.
  if (d.retries_spent && !(d.cloud_unreachable && d.cloud != 0)) {
    const bool any_refused = std::any_of(requests.begin(), requests.end(), [&](const sim::RecordedRequest& r) {
      return r.at >= d.opened_at && (r.cloud_path == d.fs_path || r.route == sim::ROUTE_METADATA) && refused(r);
    });
    if (!any_refused) problem(who + "given up after failed passes although the cloud refused none of its calls");
  }
}

// One rescued save is one file on the Desktop, however often its rescue was tried.
void Runner::World::check_desktop_copies() {
  std::error_code ec;
  if (!fs::is_directory(rescue_root, ec)) return;
  std::map<std::string, std::vector<std::string>> by_content;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(rescue_root, ec)) {
    if (!e.is_regular_file(ec)) continue;
    const std::optional<std::string> bytes = read_bytes(e.path());
    if (bytes && !bytes->empty()) by_content[*bytes].push_back(e.path().filename().string());
  }
  for (const auto& [content, names] : by_content) {
    if (names.size() < 2) continue;
    std::string list;
    for (const std::string& n : names) list += " " + n;
    problem("the Desktop holds " + std::to_string(names.size()) + " copies of one rescued save " +
            describe_bytes(content) + ":" + list);
  }
}

// ---- the schedule -----------------------------------------------------------------------------

void Runner::World::play() {
  run_for(1, MAX_IDLE_STEP_PLAY);
  const int steps = static_cast<int>(rng->between(3, 24));
  for (int i = 0; i < steps; ++i) {
    if (rng->chance(720)) {
      user_action();
    } else {
      fault();
    }
    if (rng2->chance(120) && with_later_faults) extra();
    quiet = 0;
    const std::size_t span = rng->weighted({70, 20, 8, 2});
    const std::int64_t seconds = span == 0   ? rng->between(1, 3)
                                 : span == 1 ? rng->between(4, 15)
                                 : span == 2 ? rng->between(16, 90)
                                             : rng->between(91, 700);
    run_for(static_cast<double>(seconds), MAX_IDLE_STEP_PLAY);
  }
  if (rng->chance(200)) {
    // The user closes everything and walks away while the faults last: long enough for nine
    // failed passes in a row, so sessions give up under the faults and the blocked Desktop.
    for (Doc& d : docs) d.open = false;
    const double seconds = static_cast<double>(rng->between(1800, 4000));
    trace("every file closed; the user is away for " + std::to_string(static_cast<int>(seconds)) + " s");
    // A bad day: the cloud refuses every upload and the Desktop cannot be written, so the give-ups
    // at the end of it must keep what they cannot rescue.
    if (rng->chance(500)) {
      Cloud& cloud = pick_cloud();
      const int status = rng->pick(std::vector<int>{500, 403, 401});
      cloud.sim->inject(sim::ROUTE_UPLOAD, sim::Fault::answer(status, {}, std::nullopt, -1));
      ++figures.faults["uploads refused while the user is away"];
      trace(cloud.domain + ": upload answers " + std::to_string(status) + " until healed");
    }
    if (rng->chance(500)) {
      block_rescue();
      ++figures.faults["Desktop rescue folder not writable while the user is away"];
      trace("Desktop rescue folder not writable until healed");
    }
    ++figures.actions["close everything and walk away"];
    quiet = 0;
    run_for(seconds, MAX_IDLE_STEP_PLAY);
  }
}

void Runner::World::settle() {
  trace("settle: the cloud heals, every file is closed");
  heal_all();
  // The applications finish their saves; the cloud's heals are done.
  std::vector<Pending> recreates;
  for (Pending& p : pending) {
    if (p.what.find(" re-created ") != std::string::npos) recreates.push_back(std::move(p));
  }
  pending = std::move(recreates);
  fire_pending(true);
  // Sometimes the Desktop stays unwritable for a while yet, when the sessions end and give up.
  if (rng->chance(250)) {
    block_rescue();
    const double heal = static_cast<double>(rng->between(10, 3000));
    later(heal, "Desktop rescue folder writable again", [this] { unblock_rescue(); });
    trace("Desktop rescue folder not writable for " + std::to_string(static_cast<int>(heal)) + " s more");
  }
  for (Doc& d : docs) {
    d.open = false;
    if (d.poll_every != 0) d.poll_every = 5;
  }
  quiet = 0;
  auto run_until_rest = [this](double limit) {
    double quiet_since = now();
    std::string last = fingerprint();
    while (any_alive() && now() < limit && now() - quiet_since < REST_TIME) {
      run_for(600, MAX_IDLE_STEP_SETTLE);
      const std::string f = fingerprint();
      if (f != last) quiet_since = now();
      last = f;
    }
  };
  run_until_rest(now() + SETTLE_LIMIT);
  if (any_alive()) {
    // Sessions that were never seen open are never locked, so never released: the sweep at a
    // start-up long after removes the ones whose copy is very old and unchanged.
    trace("settle: still alive at rest; a restart after the stale-file age");
    fire_pending(true);
    base.advance(static_cast<double>(FILE_DELETE_MAX_TIMEOUT) + 1);
    skipped_time += static_cast<double>(FILE_DELETE_MAX_TIMEOUT) + 1;
    restart();
    run_until_rest(now() + SETTLE_LIMIT);
  }
  fire_pending(true);  // the Desktop is writable again before anything is checked
}

std::vector<std::string> Runner::World::rescued_contents(const Doc& d) const {
  std::vector<std::string> found;
  std::error_code ec;
  const fs::path folder =
      rescue_location(rescue_root, std::string(USER) + "@" + clouds[d.cloud].domain, d.fs_path).parent_path();
  if (!fs::is_directory(folder, ec)) return found;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder, ec)) {
    if (!e.is_regular_file(ec)) continue;
    if (std::optional<std::string> bytes = read_bytes(e.path())) found.push_back(*bytes);
  }
  return found;
}

void Runner::World::session_ended(Doc& d) {
  d.alive = false;
  d.ended_by_sweep = sweeping;
  if (d.given_up) ++figures.give_ups;
  trace("doc" + std::to_string(d.id) + " edit session ended" + (d.given_up ? " (given up)" : ""));
  // A lock that an earlier session of the same cloud file was allowed to leave may still run.
  bool may_lapse = false;
  for (const Doc& e : docs) {
    if (e.cloud == d.cloud && e.fs_path == d.fs_path) may_lapse = may_lapse || e.given_up || e.lock_exhausted;
  }
  // So may a lock whose answer was lost (cut or stalled) after the cloud took it: its token never
  // reached us, and no unlock can name it.
  bool answer_lost = false;
  for (const sim::RecordedRequest& r : clouds[d.cloud].sim->requests()) {
    if (r.route != sim::ROUTE_LOCK || r.user != USER || r.cloud_path != d.fs_path) continue;
    if (r.outcome == "cut" || r.outcome == "stalled") answer_lost = true;
    if (r.outcome == "answered" && r.status == 200) answer_lost = false;
  }
  may_lapse = may_lapse || answer_lost;
  const std::optional<sim::LockInfo> lock = clouds[d.cloud].sim->lock_of(d.fs_path);
  if (lock && lock->user == USER && !may_lapse) {
    problem("the edit session of " + d.fs_path + " ended while our cloud lock was still held (last seen: " + d.state +
            ")");
  }
  check_uploads_and_unlocks(d);
}

void Runner::World::check() {
  const std::vector<db::FileRow> rows = services->db().get_all_files();
  std::set<fs::path> watched;
  for (const db::FileRow& row : rows) {
    const fs::path local(row.local_path);
    watched.insert(local.parent_path());
    std::error_code ec;
    if (!fs::is_directory(local.parent_path(), ec)) problem("a row outlived its edit folder: " + row.local_path);
    const bool session =
        std::any_of(docs.begin(), docs.end(), [&](const Doc& d) { return d.alive && d.local == local; });
    if (!session) problem("a row outlived its edit session: " + row.local_path);
  }
  for (const Doc& d : docs) {
    const bool row =
        std::any_of(rows.begin(), rows.end(), [&](const db::FileRow& r) { return r.local_path == d.local.string(); });
    if (d.alive && !row) problem("the edit session of doc" + std::to_string(d.id) + " runs without a row");
  }
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(temp_root, ec)) {
    if (!e.is_directory(ec) || watched.count(e.path()) != 0) continue;
    std::string files;
    for (const fs::directory_entry& f : fs::directory_iterator(e.path(), ec))
      files += " " + f.path().filename().string();
    problem("an edit folder without a row that watches it: " + e.path().filename().string() + " holds" + files);
  }

  // The latest session of each cloud file carries the user's last save.
  std::map<std::pair<std::size_t, std::string>, std::size_t> latest;
  for (const Doc& d : docs) latest[{d.cloud, d.fs_path}] = d.id;
  for (const auto& [key, id] : latest) {
    const Doc& d = docs[id];
    if (d.deleted_for_good || d.content.empty()) continue;
    const std::optional<std::string> cloud = clouds[d.cloud].sim->read_file(d.fs_path);
    if (cloud == d.content) continue;
    // A colleague may have written a version after it.
    const std::vector<sim::FileVersion> versions = clouds[d.cloud].sim->versions_of(d.fs_path);
    if (std::any_of(versions.begin(), versions.end(),
                    [&](const sim::FileVersion& v) { return v.content == d.content; })) {
      continue;
    }
    const bool row = watched.count(d.local.parent_path()) != 0;
    if (row && read_bytes(d.local) == d.content) continue;
    const std::vector<std::string> rescued = rescued_contents(d);
    if (std::find(rescued.begin(), rescued.end(), d.content) != rescued.end()) {
      // Once the cloud takes uploads again, only a session that gave up may leave its last save on
      // the Desktop instead of in the cloud.
      if (!d.given_up) {
        problem("the last save of doc" + std::to_string(d.id) + " " + d.fs_path + " " + describe_bytes(d.content) +
                " went to the Desktop, not to the cloud, although its session never gave up (last seen: " + d.state +
                ")");
      }
      continue;
    }
    std::string rescue_text;
    for (const std::string& r : rescued) rescue_text += " [" + describe_bytes(r) + "]";
    problem("lost edit of doc" + std::to_string(d.id) + " " + d.fs_path + ": last save " + describe_bytes(d.content) +
            "; the cloud holds " + describe_bytes(cloud) + "; the rescue folder holds" +
            (rescue_text.empty() ? " nothing" : rescue_text) + "; the local copy holds " +
            describe_bytes(read_bytes(d.local)) + (row ? " (watched)" : " (no row)") + "; last seen: " + d.state);
  }
  for (const Doc& d : docs) {
    for (const Side& s : d.sides) {
      if (s.temporary || s.content.empty()) continue;
      const std::vector<std::string> rescued = rescued_contents(d);
      if (std::find(rescued.begin(), rescued.end(), s.content) != rescued.end()) continue;
      const fs::path p = d.local.parent_path() / s.name;
      if (watched.count(d.local.parent_path()) != 0 && read_bytes(p) == s.content) continue;
      problem("lost document " + s.name + " written beside doc" + std::to_string(d.id) + " " + d.fs_path + ": " +
              describe_bytes(s.content) + " is neither rescued nor in a watched folder");
    }
  }
  check_desktop_copies();
  for (const Doc& d : docs) {
    if (d.alive) check_uploads_and_unlocks(d);
  }
  // Once the cloud works, a session may outlive the schedule only when its copy stays empty (an
  // empty file is never uploaded and keeps its session modified), or when it was never seen open:
  // never locked, it is never released, and only a sweep that finds its copy unmodified and very
  // old ends it.
  for (const Doc& d : docs) {
    if (!d.alive) continue;
    ++figures.sessions_left;
    trace("doc" + std::to_string(d.id) + " still alive: " + d.state);
    const std::optional<std::string> bytes = read_bytes(d.local);
    const bool never_locked = d.state.rfind("status=downloaded ", 0) == 0 || d.state.rfind("status=uploaded ", 0) == 0;
    if (never_locked) ++figures.sessions_left_never_locked;
    if (bytes && !bytes->empty() && !never_locked) {
      problem("the edit session of doc" + std::to_string(d.id) + " " + d.fs_path +
              " never ended although its copy holds " + describe_bytes(bytes) + " (last seen: " + d.state + ")");
    }
  }
}

// ---- Runner -------------------------------------------------------------------------------------

Runner::Runner() : world_(std::make_unique<World>()) {}
Runner::~Runner() = default;

Outcome Runner::run(std::uint64_t seed, bool keep_trace, bool later_faults) {
  World& w = *world_;
  Outcome outcome;
  outcome.seed = seed;
  try {
    w.begin(seed, outcome, keep_trace, later_faults);
    w.play();
    w.settle();
    w.check();
  } catch (const std::exception& e) {
    w.problem(std::string("the schedule stopped: ") + e.what());
  }
  w.end();
  ++w.figures.schedules;
  if (!outcome.problems.empty()) ++w.figures.failed;
  if (outcome.problems.empty() && !keep_trace) outcome.trace.clear();
  return outcome;
}

const Figures& Runner::figures() const { return world_->figures; }

std::string replay_command(std::uint64_t seed) {
  return (testing::build_bin_dir().parent_path() / "tests" / "scenario" / "scenario_runner").string() + " --seed " +
         std::to_string(seed) + " --count 1 --verbose";
}

std::string format_figures(const Figures& f, double real_seconds) {
  std::ostringstream s;
  std::uint64_t actions = 0;
  std::uint64_t faults = 0;
  for (const auto& [name, n] : f.actions) actions += n;
  for (const auto& [name, n] : f.faults) faults += n;
  s << f.schedules << " schedules, " << f.failed << " failed; " << actions << " user actions, " << faults
    << " faults and restarts; " << f.sessions << " edit sessions (" << f.give_ups << " given up, " << f.sessions_left
    << " still watched at the end, " << f.sessions_left_never_locked << " of them never seen open); " << f.saves_refused
    << " saves by re-creating found their folder gone; " << f.cloud_requests << " cloud requests; "
    << static_cast<long long>(f.simulated_hours) << " simulated hours; " << real_seconds << " s real time";
  if (f.schedules > 0) s << " (" << real_seconds * 1000 / static_cast<double>(f.schedules) << " ms per schedule)";
  s << "\n  user actions:";
  for (const auto& [name, n] : f.actions) s << " " << name << " " << n << ";";
  s << "\n  cloud requests:";
  for (const auto& [name, n] : f.requests_by_route) s << " " << name << " " << n << ";";
  s << "\n  faults:";
  for (const auto& [name, n] : f.faults) s << " " << name << " " << n << ";";
  s << "\n";
  return s.str();
}

}  // namespace quildo::scenario
