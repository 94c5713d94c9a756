// SPDX-License-Identifier: Apache-2.0
// The certificate renewal against the simulator's renewal endpoint over real HTTPS (verification
// on), with a real database and the files in a private configuration folder.
#include "sim/cert_renewal.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/task.hpp"
#include "core/util.hpp"
#include "settings/config.hpp"
#include "settings/folders.hpp"
#include "sim/cloud_sim.hpp"
#include "state/cert.hpp"
#include "state/db.hpp"
#include "support/cert_forge.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace quildo {
namespace {

using sim::CertRenewal;
using sim::EtagForm;
using sim::Fault;
using sim::ROUTE_CERT;
using testing::read_file;

// Seconds in a day, for validity windows relative to the manual clock.
constexpr long long DAY = 86400;

class CertRenewalTest : public ::testing::Test {
 public:
  // The database must exist before upgrade() records the provisioned files' digests, and the old
  // chain and record are captured after that, so expect_old_chain_in_force() compares against the
  // provisioned state.
  void SetUp() override {
    db_.emplace(get_db_path());
    db_->create();
    Certificate::upgrade(*db_, cert_and_key_);
    sim_.start();
    // Counts graceful restarts; only a successful renewal may raise it.
    bus_.subscribe("graceful", this, [this] { ++restarts_; });
    old_chain_ = read_file(cert_path());
    old_record_ = db_->get_object("cert.txt");
    renewed_ = renewed_chain({});
    // Every answer carries a Last-Modified an hour before now unless a test sets its own.
    renewal_.set_last_modified(CertRenewal::http_date(now() - 3600));
  }
  void TearDown() override {
    bus_.unsubscribe("graceful", this);
    sim_.stop();
  }

  std::filesystem::path cert_path() const { return cert_and_key_->first; }
  std::filesystem::path key_path() const { return cert_and_key_->second; }
  long long now() const { return static_cast<long long>(clock_.time()); }

  // A leaf for our own key (unless `key_pem` names another), valid for a year around now,
  // followed by the development intermediate.
  std::string renewed_chain(testing::LeafFields leaf, const std::string& key_pem = "") {
    if (leaf.not_before == 0) leaf.not_before = now() - DAY;
    if (leaf.not_after == 0) leaf.not_after = now() + 365 * DAY;
    if (leaf.names.empty()) leaf.names = {std::string("DNS:") + build::LOCAL_HOSTNAME, "DNS:localhost", "IP:127.0.0.1"};
    if (leaf.serial == 1) leaf.serial = 4242;
    // Leaf first, then the development intermediate, since check_chain() requires each certificate
    // to be issued by the next.
    return testing::forge_leaf(key_pem.empty() ? read_file(key_path()) : key_pem, leaf) +
           testing::dev_intermediate_pem();
  }

  RenewalOptions renewal_options() const {
    // Points at the simulator on loopback and trusts the development root CA; the local host name
    // is the name a renewed leaf must cover.
    return {.server = "127.0.0.1:" + std::to_string(sim_.port()),
            .transport = {.ca_file = testing::dev_root_ca()},
            .host_name = build::LOCAL_HOSTNAME};
  }
  Certificate make_certificate() { return Certificate(bus_, *db_, clock_, cert_and_key_, renewal_options()); }

  // Runs SQL on the database file through a connection of its own.
  void sql(const std::string& statement) {
    // A connection of its own lets a test change rows, such as deleting every record, outside the
    // Database calls under test.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(get_db_path().c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> conn(raw, &sqlite3_close_v2);
    ASSERT_EQ(sqlite3_exec(conn.get(), statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << statement;
  }

  // The chain, its record and the listener are as they were; nothing is left beside the chain.
  void expect_old_chain_in_force() {
    EXPECT_EQ(read_file(cert_path()), old_chain_);
    EXPECT_EQ(db_->get_object("cert.txt"), old_record_);
    EXPECT_EQ(restarts_, 0);
    // TempFile must have removed the ".new" file on every refused answer.
    EXPECT_FALSE(std::filesystem::exists(cert_path().string() + ".new"));
  }

  testing::TempDir home_;
  testing::ScopedEnv env_home_{"HOME", home_.path().string()};
  testing::LogCapture logs_;
  // Starts at the wall time; check_chain() reads `now` from this clock, so forged validity windows
  // are measured against it.
  ManualClock clock_{static_cast<double>(std::time(nullptr))};
  // Declared after env_home_, and members initialise in declaration order, so this is computed
  // with HOME already pointing at the temporary folder.
  const std::optional<std::pair<std::filesystem::path, std::filesystem::path>> cert_and_key_ =
      get_ssl_cert_and_key(true);
  std::optional<db::Database> db_;
  sim::CloudSim sim_;
  CertRenewal renewal_{sim_};
  Bus bus_;
  int restarts_ = 0;
  std::string old_chain_;
  std::optional<std::string> old_record_;
  std::string renewed_;
};

TEST_F(CertRenewalTest, TheConditionalRequestCarriesTheRecordAsETag) {
  Certificate cert = make_certificate();
  EXPECT_EQ(cert.make_url(), "https://127.0.0.1:" + std::to_string(sim_.port()) + "/quildo/2.X/cert");
  // The simulator holds the chain we hold and answers 304, so each tick returns without a renewal.
  renewal_.set_chain(old_chain_);  // the server has what we have: 304

  struct Case {
    const char* name;
    std::optional<std::string> record;
    std::string if_none_match;
  } cases[] = {
      {"with the record", old_record_, "\"" + *old_record_ + "\""},
      {"without a record", std::nullopt, "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.record) {
      db_->set_object("cert.txt", *c.record);
    } else {
      // Removes every record, so make_etag() finds none for "cert.txt".
      sql("DELETE FROM objects");
    }
    // Each case sees only its own request.
    sim_.clear_requests();
    cert.tick_active();
    auto requests = sim_.requests_of(ROUTE_CERT);
    ASSERT_EQ(requests.size(), 1u);
    const sim::RecordedRequest& r = requests[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("If-None-Match"), c.if_none_match);
    EXPECT_EQ(r.header("Cache-Control"), "max-age=0");
    EXPECT_EQ(r.header("Connection"), "Close");
    EXPECT_EQ(r.header("Accept"), "*/*");
    // update() asks with use_auth false, so no Authorization header may appear.
    EXPECT_EQ(r.header("Authorization"), std::nullopt);
    ASSERT_TRUE(r.header("User-Agent").has_value());
    EXPECT_EQ(r.header("User-Agent")->rfind("Vantrel/", 0), 0u);
    // Our five headers leave in this order.
    std::vector<std::string> ours;
    // Only our five names are kept, in their order on the wire, so headers the client adds itself
    // do not affect the check.
    for (const std::string& name : r.header_names()) {
      for (const char* h : {"User-Agent", "If-None-Match", "Cache-Control", "Connection", "Accept"}) {
        if (name == h) ours.push_back(name);
      }
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"User-Agent", "If-None-Match", "Cache-Control", "Connection", "Accept"}));
  }
}

TEST_F(CertRenewalTest, ARenewedChainReplacesTheFileIsRecordedAndRestartsTheListener) {
  Certificate cert = make_certificate();
  renewal_.set_chain(renewed_);
  // Three days back, so the server's time can be told from the time of the write.
  const long long issued = now() - 3 * DAY;
  renewal_.set_last_modified(CertRenewal::http_date(issued));

  cert.tick_active();

  // The times first: reading the file may move its access time.
  struct stat st {};
  ASSERT_EQ(::stat(cert_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, issued);
  EXPECT_EQ(st.st_atime, issued);
  EXPECT_EQ(read_file(cert_path()), renewed_);
  EXPECT_EQ(db_->get_object("cert.txt"), CertRenewal::md5_hex(renewed_));
  EXPECT_EQ(get_checksum(cert_path(), "MD5"), CertRenewal::md5_hex(renewed_));
  EXPECT_EQ(restarts_, 1);
  EXPECT_FALSE(std::filesystem::exists(cert_path().string() + ".new"));
  EXPECT_EQ(logs_.starting("Successfully updated certificate").size(), 1u);
  EXPECT_TRUE(logs_.starting("Certificate checksum does not match").empty());
  // The record equals the file's MD5, so a later start would not overwrite the renewed chain.
  EXPECT_FALSE(Certificate::check_upgrade(*db_, cert_path(), "cert.txt")) << "the next start keeps the renewal";

  // The next check asks with the new digest and is told nothing changed.
  logs_.clear();
  cert.tick_active();
  // The record now holds the new digest, so the simulator, serving the same chain, answers 304 and
  // no second restart follows.
  EXPECT_EQ(sim_.requests_of(ROUTE_CERT).back().header("If-None-Match"), "\"" + CertRenewal::md5_hex(renewed_) + "\"");
  EXPECT_EQ(sim_.requests_of(ROUTE_CERT).back().status, 304);
  EXPECT_EQ(logs_.starting("Certificate is up to date").size(), 1u);
  EXPECT_EQ(restarts_, 1);
}

TEST_F(CertRenewalTest, AnETagThatDiffersFromTheBodyOnlyWarns) {
  struct Case {
    EtagForm form;
    bool warns;
  } cases[] = {
      {EtagForm::digest, false},
      {EtagForm::weak, true},
      {EtagForm::other, true},
      {EtagForm::none, false},
  };
  Certificate cert = make_certificate();
  // Each case gets a new serial, so every chain differs from the one installed and is really
  // written and recorded.
  long serial = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.form));
    logs_.clear();
    const std::string chain = renewed_chain({.serial = ++serial});
    renewal_.set_chain(chain);
    renewal_.set_etag_form(c.form);
    cert.tick_active();
    EXPECT_EQ(read_file(cert_path()), chain);
    EXPECT_EQ(db_->get_object("cert.txt"), CertRenewal::md5_hex(chain));
    auto warnings = logs_.starting("Certificate checksum does not match one returned by server");
    // An exact digest or no ETag stays quiet; the weak and other forms warn once, and the chain is
    // taken all the same.
    EXPECT_EQ(warnings.size(), c.warns ? 1u : 0u);
    for (const auto& w : warnings) EXPECT_EQ(w.level, log::LEVEL_WARNING);
  }
}

TEST_F(CertRenewalTest, AnUnreadableLastModifiedLeavesTheTimesAlone) {
  Certificate cert = make_certificate();
  renewal_.set_chain(renewed_);
  // parse_http_date() cannot read this, so update() skips set_file_times() and the file keeps the
  // time of its write.
  renewal_.set_last_modified("yesterday, about noon");
  cert.tick_active();
  EXPECT_EQ(read_file(cert_path()), renewed_);
  struct stat st {};
  ASSERT_EQ(::stat(cert_path().c_str(), &st), 0);
  // Ten minutes of margin against the wall clock, which sets file times; the manual clock plays no
  // part here.
  EXPECT_GT(st.st_mtime, static_cast<time_t>(std::time(nullptr) - 600)) << "the time of the write";
}

TEST_F(CertRenewalTest, StatusesOtherThan200) {
  struct Case {
    const char* name;
    int status;
    const char* exit_reason;   // TaskExit expected
    const char* retry_reason;  // TaskRetry expected
    const char* log_line;      // logged otherwise
    // 410 exits the task, 5xx retries it, and any other status is logged as a warning while the
    // task goes on; in every case the old chain stays.
    int level;
  } cases[] = {
      {"gone", 410, "server does not require certificate update", nullptr, nullptr, 0},
      {"server error", 500, nullptr, "server error", nullptr, 0},
      {"unavailable", 503, nullptr, "server error", nullptr, 0},
      {"not found", 404, nullptr, nullptr, "Could not update cert, server responded with 404 status code",
       log::LEVEL_WARNING},
      {"forbidden", 403, nullptr, nullptr, "Could not update cert, server responded with 403 status code",
       log::LEVEL_WARNING},
  };
  Certificate cert = make_certificate();
  renewal_.set_chain(renewed_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    // The fault answers in place of the route, with an HTML body that must never be taken as a
    // chain.
    sim_.inject(ROUTE_CERT, Fault::answer(c.status, {}, "<html>nope</html>"));
    std::optional<std::string> exit_reason;
    std::optional<std::string> retry_reason;
    try {
      cert.tick_active();
    } catch (const TaskExit& e) {
      exit_reason = e.reason;
    } catch (const TaskRetry& e) {
      retry_reason = e.reason;
    }
    EXPECT_EQ(exit_reason, c.exit_reason ? std::optional<std::string>(c.exit_reason) : std::nullopt);
    EXPECT_EQ(retry_reason, c.retry_reason ? std::optional<std::string>(c.retry_reason) : std::nullopt);
    if (c.log_line != nullptr) {
      auto lines = logs_.starting(c.log_line);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, c.level);
    }
    expect_old_chain_in_force();
  }
}

TEST_F(CertRenewalTest, AConnectionErrorRetriesAfterAWarning) {
  Certificate cert = make_certificate();
  // With the simulator unreachable the request fails as a ConnectionError, which tick_active()
  // turns into a retry.
  sim_.go_offline();
  try {
    cert.tick_active();
    ADD_FAILURE() << "no retry";
  } catch (const TaskRetry& e) {
    EXPECT_EQ(e.reason, "network outage");
  }
  auto lines = logs_.starting("Encountered networking error. ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::LEVEL_WARNING);
  expect_old_chain_in_force();
  sim_.go_online();
}

TEST_F(CertRenewalTest, OnlyASoundChainForOurKeyReplacesTheOldOne) {
  const std::string other_key = testing::new_rsa_key_pem();
  const std::string intermediate = testing::dev_intermediate_pem();
  const std::string leaf =
      testing::forge_leaf(read_file(key_path()), {.not_before = now() - DAY,
                                                  .not_after = now() + 90 * DAY,
                                                  .names = {std::string("DNS:") + build::LOCAL_HOSTNAME},
                                                  .serial = 77});
  // Each body fails a different check: the form of the PEM text, the issuing order, our key, the
  // validity window, the host name, a broken transfer or the size bound.
  struct Case {
    const char* name;
    std::string body;
    std::optional<Fault> fault;  // instead of serving `body` from the route
  } cases[] = {
      {"a proxy's HTML page", "",
       Fault::answer(200, {{"Content-Type", "text/html"}}, "<html><body>Please sign in to the network</body></html>")},
      {"an empty answer", "", Fault::answer(200, {}, "")},
      {"a transfer cut in the middle", renewed_, Fault::cut_after(renewed_.size() / 2)},
      {"a chain for another key", renewed_chain({}, other_key), std::nullopt},
      {"an expired leaf", renewed_chain({.not_before = now() - 400 * DAY, .not_after = now() - DAY}), std::nullopt},
      {"a leaf not valid yet", renewed_chain({.not_before = now() + DAY, .not_after = now() + 400 * DAY}),
       std::nullopt},
      {"a leaf for another host", renewed_chain({.names = {"DNS:example.org"}}), std::nullopt},
      {"the intermediate before the leaf", intermediate + leaf, std::nullopt},
      {"text after the chain", renewed_ + "<html></html>\n", std::nullopt},
      {"text before the chain", "hello\n" + renewed_, std::nullopt},
      {"half a certificate", renewed_.substr(0, renewed_.size() / 3), std::nullopt},
      {"a private key instead", read_file(key_path()), std::nullopt},
      {"a body past the bound", renewed_ + std::string(Certificate::MAX_CHAIN_BYTES, '\n'), std::nullopt},
  };
  // The last case pads a sound chain with newlines past MAX_CHAIN_BYTES; blank lines after a chain
  // would pass check_chain(), so only the size bound can refuse it.
  Certificate cert = make_certificate();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    renewal_.set_chain(c.body);
    if (c.fault) sim_.inject(ROUTE_CERT, *c.fault);
    try {
      cert.tick_active();
    } catch (const TaskRetry&) {
      // A cut transfer may read as a lost connection; it is retried like one.
    }
    expect_old_chain_in_force();
    EXPECT_TRUE(logs_.starting("Successfully updated certificate").empty());
    // Exactly one failure line per case: the update failed and was logged, or the transfer broke
    // as a network error.
    EXPECT_EQ(logs_.starting("Could not update cert").size() + logs_.starting("Encountered networking error").size(),
              1u);
  }
  // The same server, answering soundly, is then taken.
  renewal_.set_chain(renewed_);
  // Once the server answers soundly the chain is taken; a single restart in total shows that none
  // of the refused bodies caused one.
  cert.tick_active();
  EXPECT_EQ(read_file(cert_path()), renewed_);
  EXPECT_EQ(restarts_, 1);
}

TEST_F(CertRenewalTest, WithoutTlsTheTaskEndsAtItsFirstTick) {
  // No paths means no HTTP client, so the port is never contacted.
  Certificate cert(bus_, *db_, clock_, std::nullopt, {.server = "127.0.0.1:1"});
  try {
    cert.tick_active();
    ADD_FAILURE() << "the task went on";
  } catch (const TaskExit& e) {
    EXPECT_EQ(e.reason, "Server does not use SSL encryption");
  }
  // TaskExit comes before any request is made.
  EXPECT_TRUE(sim_.requests_of(ROUTE_CERT).empty());
}

// The handler under its task, on the manual clock, with the schedules start-up gives it.
class CertTaskTest : public CertRenewalTest {
 public:
  void SetUp() override {
    CertRenewalTest::SetUp();
    cert_.emplace(bus_, *db_, clock_, cert_and_key_, renewal_options());
    // A weekly schedule whose first check the tests reach by advancing 15 s, and a retry schedule
    // that the tests see start at 1800 s and then double, with up to 600 s of jitter.
    task_.emplace(bus_, *cert_, periodic(WEEK, 15, 0), exponential(1800, 28800, 600), "CERT", clock_);
    task_->subscribe();
  }
  void TearDown() override {
    // The task refers to the handler, so it is destroyed first.
    task_.reset();
    cert_.reset();
    CertRenewalTest::TearDown();
  }

  // Advances the manual clock by `seconds` once the worker waits on it, then waits (real time)
  // for the number of renewal requests to reach `requests`.
  bool advance_to_request(double seconds, std::size_t requests) {
    // Advancing before the worker waits on the clock would let its wait begin after the jump and
    // miss it.
    if (!testing::eventually([&] { return clock_.waiters() > 0; })) return false;
    clock_.advance(seconds);
    return sim_.wait_for_requests(ROUTE_CERT, requests);
  }
  std::size_t renewal_requests() const { return sim_.requests_of(ROUTE_CERT).size(); }
  void settle() {
    // Waits until the worker sleeps on the clock again or the task has ended, so the next advance
    // is seen.
    ASSERT_TRUE(testing::eventually([&] { return clock_.waiters() > 0 || task_->state() == TASK_VOID; }));
  }

  static constexpr double WEEK = 604800;
  std::optional<Certificate> cert_;
  std::optional<BackgroundTask> task_;
};

TEST_F(CertTaskTest, A410EndsTheTaskForGood) {
  renewal_.set_chain(renewed_);
  sim_.inject(ROUTE_CERT, Fault::answer(410));
  bus_.start();
  ASSERT_TRUE(advance_to_request(15, 1));
  ASSERT_TRUE(testing::eventually([&] { return task_->state() == TASK_VOID; }));
  // Ten weeks on the clock bring no request: a void task never ticks again.
  clock_.advance(5 * WEEK);
  clock_.advance(5 * WEEK);
  EXPECT_EQ(renewal_requests(), 1u);
  EXPECT_EQ(logs_.starting("Stopping CERT tick because of server does not require certificate update").size(), 1u);
  expect_old_chain_in_force();
  bus_.exit();
}

TEST_F(CertTaskTest, A5xxRetriesOnTheRetrySchedule) {
  renewal_.set_chain(renewed_);
  // The fault answers 503 twice, then lets the route serve the chain.
  sim_.inject(ROUTE_CERT, Fault::answer(503, {}, std::nullopt, 2));
  bus_.start();
  ASSERT_TRUE(advance_to_request(15, 1));
  // First retry: 1800 s plus up to 600 s of jitter.
  settle();
  // 1799 s is just short of the earliest first retry, so no request may follow yet.
  clock_.advance(1799);
  settle();
  EXPECT_EQ(renewal_requests(), 1u) << "retried before 1800 s";
  // 1800 + 600 = 2400 s is the latest the first retry can fall, so the second request must arrive
  // by then.
  ASSERT_TRUE(advance_to_request(601, 2));
  // Second retry: 3600 s plus jitter.
  settle();
  // The second delay is 3600 s; 3599 s is just short of it.
  clock_.advance(3599);
  settle();
  EXPECT_EQ(renewal_requests(), 2u) << "retried before 3600 s";
  // 3600 + 600 = 4200 s, the latest the second retry can fall.
  ASSERT_TRUE(advance_to_request(601, 3));
  ASSERT_TRUE(testing::eventually([&] { return restarts_ == 1; })) << "the third attempt renews";
  EXPECT_EQ(read_file(cert_path()), renewed_);
  bus_.exit();
}

TEST_F(CertTaskTest, TheNetworkComingBackWakesACheckMissedDuringTheOutage) {
  renewal_.set_chain(renewed_);
  bus_.start();
  settle();
  // From here due checks run through tick_passive().
  bus_.publish("pause");
  // The first check falls due during the outage and is put on the retry schedule.
  ASSERT_TRUE(testing::eventually([&] { return clock_.waiters() > 0; }));
  // Advancing 15 s reaches the first check, which tick_passive() turns into a retry without any
  // request.
  clock_.advance(15);
  ASSERT_TRUE(
      testing::eventually([&] { return !logs_.starting("Retrying CERT tick because of network outage").empty(); }));
  EXPECT_EQ(renewal_requests(), 0u);
  settle();
  // The network returns long before the retry is due: the check runs at once.
  bus_.publish("resume");
  ASSERT_TRUE(sim_.wait_for_requests(ROUTE_CERT, 1));
  ASSERT_TRUE(testing::eventually([&] { return restarts_ == 1; }));
  EXPECT_EQ(read_file(cert_path()), renewed_);
  bus_.exit();
}

}  // namespace
}  // namespace quildo
