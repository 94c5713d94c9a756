// SPDX-License-Identifier: Apache-2.0
#include "api/cfs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "http_client/exceptions.hpp"
#include "http_client/utils.hpp"
#include "sim/cloud_sim.hpp"
#include "state/credential_store.hpp"
#include "state/db.hpp"
#include "state/keystore.hpp"
#include "support/services.hpp"
#include "support/test_support.hpp"

namespace quildo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// The device id that SetUp signs "alice" in with; the tests expect it in the Vantrel-Client-Id
// header, in the device-tracking URL and as the keystore key when the token is swapped.
constexpr const char* DEVICE_ID = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
// The token the simulator accepts for "alice" after sign-in; expect_common_headers checks it
// inside the Authorization header.
constexpr const char* TOKEN = "tok-alice-1";

// The request's header names in wire order, leaving out the lines libcurl writes on its own.
std::vector<std::string> our_header_names(const sim::RecordedRequest& r) {
  std::vector<std::string> names;
  // r.headers is walked in wire order and duplicates are kept, so ElementsAreArray comparisons
  // check both the exact order and the count of the names.
  for (const auto& [name, value] : r.headers) {
    // Accept and Accept-Encoding are dropped only when they carry libcurl's own values, so a call
    // that sets "Accept: application/json" or "Accept-Encoding: *" still shows up; Host,
    // Content-Length and Expect are dropped whatever their value.
    bool curl_own = name == "Host" || name == "Content-Length" || name == "Expect" ||
                    (name == "Accept" && value == "*/*") || (name == "Accept-Encoding" && value == "gzip");
    if (!curl_own) names.push_back(name);
  }
  return names;
}

// Each test gets its own temporary directory, logs, services, running simulator and an observed
// api_ for "alice", so log and request checks never see another test's traffic.
class CfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logs go into the test directory at debug level, so error_log() can read the lines the
    // calls write.
    log::init(dir_ / "logs", log::LEVEL_DEBUG, /*capture_stderr=*/false);
    services_.emplace(dir_ / "vantrel_edit.db", system_clock());

    // The simulator must be running before sign_in, which registers the user, device id and token
    // and returns the local user id that the cookie test writes under.
    sim_.start();
    local_user_id_ = services_->sign_in(sim_, "alice", DEVICE_ID, TOKEN);
    observe(services_->clouds().get_vantrel_obj("alice", sim_.url()));
  }
  // Makes `api` the object under test, recording the time-out of every request it sends.
  void observe(std::shared_ptr<Vantrel> api) {
    // Replaces the previous object under test; responses from the old one are no longer recorded.
    api_ = std::move(api);
    api_->set_response_observer_for_tests([this](const Response& r) {
      // The observer may run on a transfer thread, hence the lock; a request that raises records
      // nothing, so timeouts() has one entry per answered request.
      std::lock_guard lock(seen_mutex_);
      timeouts_.push_back(r.request()->timeout());
    });
  }

  void TearDown() override {
    // api_ goes before services_, which supplies the database and keystore that every Vantrel
    // needs to outlive it; the log shuts down last so lines written during teardown still land.
    api_.reset();
    sim_.stop();
    services_.reset();
    log::shutdown();
  }

  // Returns the whole file; checks use substring matches because the file also holds lines from
  // earlier calls in the same test.
  std::string error_log() const { return testing::read_file(dir_ / "logs" / "error.log"); }
  std::vector<long> timeouts() {
    // Hands out a copy under the lock so the caller never reads while the observer appends.
    std::lock_guard lock(seen_mutex_);
    return timeouts_;
  }
  // The common headers, then the call's own, then the request id and the authorisation.
  static std::vector<std::string> expected_names(std::vector<std::string> own, bool authorised = true) {
    // For example, expected_names({"Content-Type", "Accept"}) gives eight names: these four, the
    // two given, then X-Vantrel-Request-Id and Authorization.
    std::vector<std::string> names = {"User-Agent", "Vantrel-Client-Id", "X-Vantrel-Action-Source", "Connection"};
    names.insert(names.end(), own.begin(), own.end());
    names.push_back("X-Vantrel-Request-Id");
    if (authorised) names.push_back("Authorization");
    return names;
  }
  // Most calls send "Keep-Alive"; the settings call passes "close".
  void expect_common_headers(const sim::RecordedRequest& r, std::string_view connection = "Keep-Alive") {
    EXPECT_EQ(r.header("User-Agent"), get_user_agent_string());
    EXPECT_EQ(r.header("Vantrel-Client-Id"), DEVICE_ID);
    EXPECT_EQ(r.header("X-Vantrel-Action-Source"), "QUILDO");
    EXPECT_EQ(r.header("Connection"), std::string(connection));
    EXPECT_EQ(r.header("Authorization"), std::string("OAUTH oauth_token=") + TOKEN + ",oauth_version=2.0");
    // Only the length is checked because the request id differs on every request.
    EXPECT_EQ(r.header("X-Vantrel-Request-Id").value_or("").size(), 36u);
  }

  testing::TempDir dir_;
  // Declared after dir_, so HOME points into an existing directory for the whole test and is
  // restored before the directory is removed.
  testing::ScopedEnv home_{"HOME", dir_.path().string()};
  sim::CloudSim sim_;
  std::optional<testing::TestServices> services_;
  std::int64_t local_user_id_ = 0;
  std::shared_ptr<Vantrel> api_;
  std::mutex seen_mutex_;
  std::vector<long> timeouts_;  // guarded by seen_mutex_
};

// ---- URLs, names, MIME types --------------------------------------------------------------------

TEST_F(CfsTest, BuildsUrlsWithThePercentEncodedPath) {
  Vantrel prod(services_->db(), services_->keystore(), "alice", "https://acme.vantrel.example", false);
  Vantrel dev(services_->db(), services_->keystore(), "alice", "https://acme.vantrel.example", true);
  Vantrel bare(services_->db(), services_->keystore(), "alice", "acme.vantrel.example", false);
  Vantrel plain(services_->db(), services_->keystore(), "alice", "http://acme.vantrel.example", false);
  struct Case {
    const Vantrel& api;
    std::string_view tmpl;
    std::string_view path;
    std::string url;
  } cases[] = {
      {prod, URL_UPLOAD_DOWNLOAD, "/Shared/My Docs/\xc3\xa9.docx",
       "https://acme.vantrel.example/api/v1/fs-content/Shared/My%20Docs/%C3%A9.docx"},
      {dev, URL_UPLOAD_DOWNLOAD, "/Shared/My Docs/\xc3\xa9.docx",
       "https://acme.vantrel.example/public-api/v1/fs-content/Shared/My%20Docs/%C3%A9.docx"},
      {prod, URL_LOCK_UNLOCK, "/a_b.c-d~e/100%+x#y?z&=;",
       "https://acme.vantrel.example/api/v1/fs/a_b.c-d~e/100%25%2Bx%23y%3Fz%26%3D%3B"},
      {bare, URL_UPLOAD_DOWNLOAD, "/x.txt", "https://acme.vantrel.example/api/v1/fs-content/x.txt"},
      {bare, URL_ONLINE_CHECK, "", "https://acme.vantrel.example/downloads/test/vt-client-check.txt"},
      {plain, URL_SERVER_SETTINGS, "", "http://acme.vantrel.example/v5/settings"},
      {prod, URL_FILE_METADATA, "", "https://acme.vantrel.example/rest/public/1.0/fsi"},
  };
  // Worked case: "/Shared/My Docs/" plus two UTF-8 bytes becomes "/Shared/My%20Docs/%C3%A9"; in
  // the lock case "%" itself becomes "%25" while "_.-~" stay as they are.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(c.api.get_url(c.tmpl, c.path), c.url);
  }
  // The device id comes from the user table; a pair without a row has none.
  EXPECT_EQ(api_->get_url(URL_DEVICE_TRACKING), sim_.url() + "/rest/public/1.0/device/" + DEVICE_ID);
  // prod's cloud URL is not the simulator's, so no user row matches the pair and the device id is
  // nullopt.
  EXPECT_FALSE(prod.uuid());
}

TEST(CfsNames, DomainRevisionAndWordSize) {
  struct Case {
    std::string url;
    std::optional<std::string> domain;
  } cases[] = {
      {"https://acme.vantrel.example", "acme"},
      {"https://acme.vantrel.example:8443/x", "acme"},
      {"https://localhost:8443", "localhost:8443"},
      {"https://127.0.0.1:8443", "127"},
      {"acme.vantrel.example", std::nullopt},
      {"https://", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(get_vantrel_domain(c.url), c.domain);
  }
  EXPECT_EQ(get_client_revision(), "VQL/82");
  // Compared with the pointer size of the test build itself, so it holds on any platform.
  EXPECT_EQ(is_64bits(), sizeof(void*) == 8);
}

TEST(CfsNames, MimeTypesComeFromThePlatformTable) {
  struct Case {
    std::string name;
    std::string type;
  } cases[] = {
      {"/Docs/report.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"/Docs/REPORT.PDF", "application/pdf"},
      {"/a.dir/notes.txt", "text/plain"},
      {"/Docs/README", "application/octet-stream"},
      {"/a.docx/README", "application/octet-stream"},
      {"/Docs/data.quildo-unknown", "application/octet-stream"},
  };
  // Only the last path component's extension counts and case is ignored: "REPORT.PDF" finds the
  // PDF type, while "/a.docx/README" gets the fallback despite the dot in its directory.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(guess_mime_type(c.name), c.type);
  }
}

// ---- the eight calls against the simulator ------------------------------------------------------

TEST_F(CfsTest, DownloadsIntoTheLocalPath) {
  sim_.put_file("/Shared/My Docs/\xc3\xa9.docx", "document body");
  // The cookie value is a marker that the log check at the end must never find.
  api_->set_cookies(R"({"sid": "SECRET-COOKIE-VALUE", "csrf": "x"})");
  auto target = dir_ / "copy.docx";

  auto r = api_->get_file("/Shared/My Docs/\xc3\xa9.docx", target);
  EXPECT_EQ(r->status_code(), 200);
  EXPECT_EQ(testing::read_file(target), "document body");
  auto rec = sim_.requests_of(sim::ROUTE_DOWNLOAD).at(0);
  EXPECT_EQ(rec.method, "GET");
  EXPECT_EQ(rec.target, "/api/v1/fs-content/Shared/My%20Docs/%C3%A9.docx");
  // A plain GET adds no headers of its own, so only the common ones, the request id and
  // Authorization remain.
  EXPECT_THAT(our_header_names(rec), ElementsAreArray(expected_names({})));
  expect_common_headers(rec);
  EXPECT_FALSE(rec.header("Cookie"));  // the cookie text goes to libcurl's cookie engine only

  // A 404 still returns a response instead of raising; the server's body is written to the target
  // and an error line is logged.
  auto missing = api_->get_file("/none.docx", dir_ / "none.docx");
  EXPECT_EQ(missing->status_code(), 404);
  EXPECT_THAT(timeouts(), ElementsAre(0, 0));  // the default connect time-out

  std::string log = error_log();
  std::string url = sim_.url() + "/api/v1/fs-content/Shared/My%20Docs/%C3%A9.docx";
  EXPECT_THAT(log, HasSubstr("get_file to local_path: " + target.string() + " from " + url));
  // Cookie names are logged in the order they were given; values never are.
  EXPECT_THAT(log, HasSubstr("get_file url: " + url + " and cookies ['sid', 'csrf']"));
  EXPECT_THAT(log, HasSubstr("get_file failure: (404){"));
  EXPECT_THAT(log, Not(HasSubstr("SECRET-COOKIE-VALUE")));
}

TEST_F(CfsTest, UploadsStreamTheFileWithItsMimeType) {
  // A large file whose size is not a round number, so the Content-Length and body_size checks
  // catch a stream that is cut short or padded.
  std::string content(3 * 1024 * 1024 + 5, 'q');
  testing::write_file(dir_ / "local.docx", content);
  struct Case {
    std::string cfs_path;
    std::string type;
  } cases[] = {
      {"/Docs/report.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"/Docs/no extension", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cfs_path);
    // Clearing first makes at(0) this case's upload instead of the previous one.
    sim_.clear_requests();
    auto r = api_->post_file(c.cfs_path, dir_ / "local.docx");
    EXPECT_EQ(r->status_code(), 200);
    EXPECT_EQ(sim_.read_file(c.cfs_path), content);
    auto rec = sim_.requests_of(sim::ROUTE_UPLOAD).at(0);
    EXPECT_EQ(rec.method, "POST");
    EXPECT_EQ(rec.target, "/api/v1/fs-content" + quote_cfs_path(c.cfs_path));
    EXPECT_THAT(our_header_names(rec), ElementsAreArray(expected_names({"Content-Type", "Accept"})));
    EXPECT_EQ(rec.header("Content-Type"), c.type);
    EXPECT_EQ(rec.header("Accept"), "application/json");
    // Content-Length matching the file's size shows the size is announced up front.
    EXPECT_EQ(rec.header("Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(rec.body_size, content.size());
    expect_common_headers(rec);
  }
  // Even a successful upload writes this line into error.log.
  EXPECT_THAT(error_log(), HasSubstr("returned post_file: 200"));

  // A refusal comes back as a response with the cloud's error code.
  sim_.inject(sim::ROUTE_UPLOAD, sim::Fault::answer(403, {{"X-Vantrel-ErrorCode", "prohibited"}}));
  auto refused = api_->post_file("/Docs/report.docx", dir_ / "local.docx");
  EXPECT_EQ(refused->status_code(), 403);
  // The lower-case lookup finds "X-Vantrel-ErrorCode", so header names compare without regard to
  // case.
  EXPECT_EQ(refused->headers().get("x-vantrel-errorcode"), "prohibited");

  // A missing local file raises instead of returning a response.
  EXPECT_THROW(api_->post_file("/Docs/x.docx", dir_ / "missing.docx"), std::filesystem::filesystem_error);
}

TEST_F(CfsTest, LocksAndUnlocks) {
  sim_.put_file("/Docs/a.docx", "x");
  // An empty token asks for a new lock; the granted token comes back in the JSON answer and
  // matches the one the simulator stores.
  auto first = api_->lock_file("/Docs/a.docx", "");
  ASSERT_EQ(first->status_code(), 200);
  std::string token = first->json()["lock_token"];
  EXPECT_EQ(sim_.lock_of("/Docs/a.docx")->token, token);

  // Renewal sends the same token with a 120-second time-out instead of the default.
  EXPECT_EQ(api_->lock_file("/Docs/a.docx", token, 120)->status_code(), 200);
  EXPECT_EQ(api_->unlock_file("/Docs/a.docx", token)->status_code(), 200);
  // The second unlock finds no lock and gets 404, which callers also treat as unlocked.
  EXPECT_EQ(api_->unlock_file("/Docs/a.docx", token)->status_code(), 404);
  sim_.lock_as("/Docs/a.docx", "bob");
  // With the lock held by another user the request is refused with 423, not an exception.
  EXPECT_EQ(api_->lock_file("/Docs/a.docx", "")->status_code(), 423);

  auto locks = sim_.requests_of(sim::ROUTE_LOCK);
  auto unlocks = sim_.requests_of(sim::ROUTE_UNLOCK);
  // Three locks (new, renewed, refused) and two unlocks were sent.
  ASSERT_EQ(locks.size(), 3u);
  ASSERT_EQ(unlocks.size(), 2u);
  EXPECT_EQ(locks[0].target, "/api/v1/fs/Docs/a.docx");
  // Bodies are compared as text, so key order and spacing matter; unlock also carries the default
  // time-out of 660.
  EXPECT_EQ(locks[0].body, R"({"action": "lock", "lock_timeout": 660, "lock_token": ""})");
  EXPECT_EQ(locks[1].body, R"({"action": "lock", "lock_timeout": 120, "lock_token": ")" + token + R"("})");
  EXPECT_EQ(unlocks[0].body, R"({"action": "unlock", "lock_timeout": 660, "lock_token": ")" + token + R"("})");
  for (const auto& rec : {locks[0], unlocks[0]}) {
    EXPECT_THAT(our_header_names(rec), ElementsAreArray(expected_names({"Content-Type", "Accept"})));
    EXPECT_EQ(rec.header("Content-Type"), "application/json");
    EXPECT_EQ(rec.header("Accept"), "application/json");
    expect_common_headers(rec);
  }
  EXPECT_THAT(error_log(), HasSubstr("lock_file at cfs_path: /Docs/a.docx"));
  EXPECT_THAT(error_log(), HasSubstr("unlock_file at cfs_path: /Docs/a.docx"));
}

// Uploads, locks and unlocks never follow a redirect: a followed upload would become a GET whose
// 200 reads as "saved". The 3xx comes back as the answer and nothing else is requested.
TEST_F(CfsTest, FileWritesDoNotFollowRedirects) {
  sim_.put_file("/Docs/a.docx", "x");
  testing::write_file(dir_ / "local.docx", "new content");
  const std::string elsewhere = sim_.url() + "/api/v1/fs-content/Docs/a.docx";
  struct Call {
    std::string_view route;
    std::function<std::shared_ptr<Response>()> run;
  } calls[] = {
      {sim::ROUTE_UPLOAD, [&] { return api_->post_file("/Docs/a.docx", dir_ / "local.docx"); }},
      {sim::ROUTE_LOCK, [&] { return api_->lock_file("/Docs/a.docx", ""); }},
      {sim::ROUTE_UNLOCK, [&] { return api_->unlock_file("/Docs/a.docx", "t"); }},
  };
  for (const Call& call : calls) {
    // Each call is tried with all five redirect statuses, each time with a fresh request log and a
    // one-off injected answer pointing back at the download URL.
    for (int status : {301, 302, 303, 307, 308}) {
      SCOPED_TRACE(std::string(call.route) + " " + std::to_string(status));
      sim_.clear_requests();
      sim_.inject(call.route, sim::Fault::answer(status, {{"Location", elsewhere}}));
      EXPECT_EQ(call.run()->status_code(), status);
      // Exactly one request means the Location was not followed.
      EXPECT_EQ(sim_.requests().size(), 1u);
    }
  }
  // The cloud copy is unchanged, so no redirected or repeated upload wrote the new content.
  EXPECT_EQ(sim_.read_file("/Docs/a.docx"), "x");
}

TEST_F(CfsTest, AsksForMetadataWithThePathUnencoded) {
  sim_.put_file("/Docs/\xc3\xa9 1.docx", "x");
  sim_.set_can_user_lock("/Docs/\xc3\xa9 1.docx", false);
  auto r = api_->get_file_metadata("/Docs/\xc3\xa9 1.docx");
  ASSERT_EQ(r->status_code(), 200);
  EXPECT_EQ(r->json()["canUserLockFile"], false);

  auto rec = sim_.requests_of(sim::ROUTE_METADATA).at(0);
  EXPECT_EQ(rec.target, "/rest/public/1.0/fsi");
  // The path goes unencoded in a POST body that names GET as its method, and the target carries no
  // path; the JSON writer escapes the non-ASCII character.
  EXPECT_EQ(rec.body, R"({"_method": "GET", "path": "/Docs/\u00e9 1.docx"})");
  EXPECT_THAT(our_header_names(rec), ElementsAreArray(expected_names({"Content-Type", "Accept"})));
  expect_common_headers(rec);
}

TEST_F(CfsTest, ReportsTheDevice) {
  api_->post_device_tracking_info();
  auto reports = sim_.device_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].uuid, DEVICE_ID);
  EXPECT_EQ(reports[0].user, "alice");

  auto rec = sim_.requests_of(sim::ROUTE_DEVICE).at(0);
  HostInfo host = get_host_info();
  nlohmann::ordered_json body{{"deviceType", "VQL"},
                              {"clientType", "VQL"},
                              {"clientVersion", "2.4.12.82"},
                              {"clientOs", host.client_os},
                              {"description", host.host_name}};
  // Compared as text, so the keys must come in this order with the writer's spacing.
  EXPECT_EQ(rec.body, to_json_text(body));
  EXPECT_EQ(rec.target, std::string("/rest/public/1.0/device/") + DEVICE_ID);
  EXPECT_THAT(our_header_names(rec), ElementsAreArray(expected_names({"Content-Type"})));
  EXPECT_EQ(rec.header("Content-Type"), "application/json");
  // The call sets no Accept, so libcurl's default appears and our_header_names filtered it out.
  EXPECT_EQ(rec.header("Accept"), "*/*");  // libcurl's own: the call sets none
  EXPECT_FALSE(rec.header("Cookie"));
  expect_common_headers(rec);

  // Failures are logged, never raised.
  sim_.inject(sim::ROUTE_DEVICE, sim::Fault::answer(500));
  EXPECT_NO_THROW(api_->post_device_tracking_info());
  sim_.go_offline();
  EXPECT_NO_THROW(api_->post_device_tracking_info());
  std::string log = error_log();
  EXPECT_THAT(log, HasSubstr(std::string("post_device_tracking_info: ") + DEVICE_ID));
  EXPECT_THAT(log, HasSubstr("Tracking: {\"deviceType\": \"VQL\""));
  EXPECT_THAT(log, HasSubstr("Cannot post device tracking info: 500"));
  EXPECT_THAT(log, HasSubstr("Cannot post device tracking info: "));

  // A user without a device id gets one error line per attempt and no request.
  sim_.go_online();
  sim_.clear_requests();
  // "nobody" has no user row, so the object has no device id; built outside the cache, it is given
  // the development CA directly.
  Vantrel stranger(services_->db(), services_->keystore(), "nobody", sim_.url(), false,
                   TransportOptions{.ca_file = testing::dev_root_ca()});
  stranger.post_device_tracking_info();
  stranger.post_device_tracking_info();
  EXPECT_TRUE(sim_.requests().empty());
  std::string line = "uuid not found for user: nobody cfs: " + sim_.url();
  log = error_log();
  // The line appears at least twice, one for each call, so a missing id is not remembered between
  // calls.
  std::size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find(line, first + 1), std::string::npos);
}

TEST_F(CfsTest, OnlineCheck) {
  struct Case {
    const char* what;
    std::optional<std::string> body;
    std::optional<int> status;
    bool online;
  } cases[] = {
      {"the word with a line end", "Orvane\n", std::nullopt, true},
      {"the word in white space", " \t Orvane \r\n", std::nullopt, true},
      {"more words", "Orvane is up\n", std::nullopt, false},
      {"another word", "Offline", std::nullopt, false},
      {"a 404 answer", std::nullopt, 404, false},
      {"a 503 answer with the word", "Orvane", 503, false},
  };
  // The body is set each round; an injected answer replaces one reply's status. A 503 with the
  // right word is still offline, and "Orvane is up" fails because the whole trimmed body must be
  // the word.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim_.set_online_check_body(c.body.value_or("Orvane\n"));
    if (c.status) sim_.inject(sim::ROUTE_ONLINE, sim::Fault::answer(*c.status, {}, c.body));
    EXPECT_EQ(api_->is_online(), c.online);
  }
  // Puts the simulator's body back for the checks below.
  sim_.set_online_check_body("Orvane");

  auto rec = sim_.requests_of(sim::ROUTE_ONLINE).at(0);
  EXPECT_EQ(rec.target, "/downloads/test/vt-client-check.txt");
  // Only the call's own two headers and the request id; no authorisation, no cookies.
  std::vector<std::string> names = our_header_names(rec);
  // Exactly three names: no common headers, no Authorization and no cookies.
  EXPECT_THAT(names, ElementsAre("Connection", "Accept-Encoding", "X-Vantrel-Request-Id"));
  EXPECT_EQ(rec.header("Connection"), "close");
  EXPECT_EQ(rec.header("Accept-Encoding"), "*");
  // Only online checks ran in this test, so every recorded time-out is their 10 seconds.
  for (long t : timeouts()) EXPECT_EQ(t, 10);

  std::string log = error_log();
  // The log line carries the status and the start of the body, up to 50 bytes.
  EXPECT_THAT(log, HasSubstr("Unexpected ping status code or content(first 50 bytes): 200 Orvane is up"));
  EXPECT_THAT(log, HasSubstr("Unexpected ping status code or content(first 50 bytes): 404 "));

  // Unreachable: a transfer error, logged at info level by the call and not by the client.
  sim_.go_offline();
  // A transfer failure answers false with an info line from the call, and the client's own error
  // line for that URL is missing.
  EXPECT_FALSE(api_->is_online());
  log = error_log();
  EXPECT_THAT(log, HasSubstr("INFO"));
  EXPECT_THAT(log, HasSubstr("Failed ping: "));
  EXPECT_THAT(log, Not(HasSubstr("Error occurred while processing a request. Url: " + sim_.url() + "/downloads")));
  sim_.go_online();
  // Back online the check answers true again, so a failure is not remembered.
  EXPECT_TRUE(api_->is_online());
}

TEST_F(CfsTest, ServerSettings) {
  // Only the "settings" member comes back; "other" is dropped.
  sim_.set_settings_document({{"settings", {{"sentrySampleRate", 0.25}}}, {"other", 1}});
  std::optional<nlohmann::ordered_json> settings = api_->get_server_settings();
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["sentrySampleRate"], 0.25);

  auto rec = sim_.requests_of(sim::ROUTE_SETTINGS).at(0);
  EXPECT_EQ(rec.target, "/v5/settings");
  EXPECT_THAT(our_header_names(rec), ElementsAreArray(expected_names({"Vantrel-Client-Revision", "Accept"})));
  EXPECT_EQ(rec.header("Vantrel-Client-Revision"), "VQL/82");
  EXPECT_EQ(rec.header("Accept"), "application/json");
  // The settings call closes the connection and uses a 10-second time-out.
  expect_common_headers(rec, "close");
  EXPECT_THAT(timeouts(), ElementsAre(10));

  sim_.inject(sim::ROUTE_SETTINGS, sim::Fault::answer(404));
  // A non-200 status gives nullopt and an error line, not an exception.
  EXPECT_FALSE(api_->get_server_settings());
  EXPECT_THAT(error_log(), HasSubstr("Cannot get server settings: 404"));

  sim_.set_settings_document({{"other", 1}});
  // A 200 without "settings" and a 200 that is not JSON raise different exceptions.
  EXPECT_THROW(api_->get_server_settings(), std::out_of_range);
  sim_.inject(sim::ROUTE_SETTINGS, sim::Fault::answer(200, {}, "not json"));
  EXPECT_THROW(api_->get_server_settings(), HTTPClientError);

  sim_.go_offline();
  // Unlike the file calls, a transfer failure here is logged and answered with nullopt.
  EXPECT_FALSE(api_->get_server_settings());
  EXPECT_THAT(error_log(), HasSubstr("Failed while getting server settings: "));
}

TEST_F(CfsTest, FileCallsRaiseTransferFailures) {
  sim_.put_file("/a.docx", "x");
  testing::write_file(dir_ / "up.docx", "y");
  sim_.go_offline();
  // All five file calls raise ConnectionError when the cloud is unreachable, instead of returning
  // a response.
  EXPECT_THROW(api_->get_file("/a.docx", dir_ / "a.docx"), ConnectionError);
  EXPECT_THROW(api_->post_file("/a.docx", dir_ / "up.docx"), ConnectionError);
  EXPECT_THROW(api_->lock_file("/a.docx", ""), ConnectionError);
  EXPECT_THROW(api_->unlock_file("/a.docx", "t"), ConnectionError);
  EXPECT_THROW(api_->get_file_metadata("/a.docx"), ConnectionError);
  sim_.go_online();
  // A body cut short raises too, and leaves what arrived at the target.
  sim_.put_file("/big.docx", std::string(500000, 'b'));
  // The download is cut after 1000 of its 500000 bytes; the call raises and the partial file stays
  // at the target with exactly those bytes.
  sim_.inject(sim::ROUTE_DOWNLOAD, sim::Fault::cut_after(1000));
  EXPECT_THROW(api_->get_file("/big.docx", dir_ / "big.docx"), RequestException);
  EXPECT_EQ(std::filesystem::file_size(dir_ / "big.docx"), 1000u);
}

// ---- token, cookies, cache ----------------------------------------------------------------------

TEST_F(CfsTest, ReadsTheTokenAfreshForEveryRequest) {
  sim_.put_file("/a.docx", "x");
  EXPECT_EQ(api_->get_file("/a.docx", dir_ / "1")->status_code(), 200);

  // The token is swapped in both the simulator and the keystore while api_ stays the same object;
  // the second request carrying the new token shows that nothing was cached.
  sim_.add_token("tok-alice-2", "alice");
  sim_.remove_token(TOKEN);
  services_->keystore().set_access_token(DEVICE_ID, "tok-alice-2");
  EXPECT_EQ(api_->get_file("/a.docx", dir_ / "2")->status_code(), 200);
  EXPECT_EQ(sim_.requests().back().header("Authorization"), "OAUTH oauth_token=tok-alice-2,oauth_version=2.0");

  // Without a readable token the request goes out unauthorised and the cloud answers 401.
  services_->db().update_user_with_device_id("not a sealed token", DEVICE_ID);
  services_->use_credential_store(std::make_unique<MemoryCredentialStore>());
  observe(services_->clouds().get_vantrel_obj("alice", sim_.url()));
  // The request still goes out, without Authorization, and the cloud answers 401.
  EXPECT_EQ(api_->get_file("/a.docx", dir_ / "3")->status_code(), 401);
  EXPECT_FALSE(sim_.requests().back().header("Authorization"));
  EXPECT_THAT(error_log(), HasSubstr("Cannot read 'alice' access token for '" + sim_.url() + "': "));
}

// A credential store that is locked or not running: every read and write fails.
class UnavailableCredentialStore : public CredentialStore {
 public:
  std::optional<std::string> get(std::string_view, std::string_view) override {
    // CredentialStoreError, unlike a KeystoreError, is not absorbed by get_access_token and
    // reaches the caller of the request.
    throw CredentialStoreError("the keyring is locked");
  }
  void set(std::string_view, std::string_view, std::string_view) override {
    throw CredentialStoreError("the keyring is locked");
  }
};

TEST_F(CfsTest, AStoreFailureReachesTheCallerAndSendsNothing) {
  sim_.put_file("/a.docx", "x");
  const std::size_t sent = sim_.requests().size();
  services_->use_credential_store(std::make_unique<UnavailableCredentialStore>());
  observe(services_->clouds().get_vantrel_obj("alice", sim_.url()));
  EXPECT_THROW(api_->get_file("/a.docx", dir_ / "1"), CredentialStoreError);
  // The request count is unchanged, so the failure came before anything was sent.
  EXPECT_EQ(sim_.requests().size(), sent);  // no unauthorised request, so no 401
  // The token error line is missing, showing the KeystoreError path never ran.
  EXPECT_THAT(error_log(), Not(HasSubstr("access token for")));
}

TEST_F(CfsTest, CookiesComeFromTheDatabaseAndSetCookies) {
  // Cookies stored before the object exists; a separate cache then builds a new object that reads
  // them at construction.
  services_->db().set_cookies(local_user_id_, R"({"sid": "s1"})");
  VantrelCache clouds(services_->db(), services_->keystore(), testing::TestServices::trusting_clouds());
  auto fresh = clouds.get_vantrel_obj("alice", sim_.url());
  EXPECT_NE(fresh, api_);
  EXPECT_EQ(fresh->cookies().at("sid"), "s1");

  fresh->set_cookies(R"({"a": "1", "b": "2"})");
  EXPECT_EQ(fresh->cookies().size(), 2u);
  // An array, a non-JSON text, a JSON string and an object with a non-text value are each refused.
  for (const char* bad : {"[1, 2]", "not json", "\"text\"", R"({"a": {"b": 1}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(fresh->set_cookies(bad), std::invalid_argument);
  }
  // After every refusal the map is still the last accepted one.
  EXPECT_EQ(fresh->cookies().at("b"), "2");
}

TEST_F(CfsTest, OnePairGetsOneObject) {
  VantrelCache clouds(services_->db(), services_->keystore(), testing::TestServices::trusting_clouds());
  constexpr int THREADS = 8;
  std::vector<std::shared_ptr<Vantrel>> got(THREADS);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      got[i] = clouds.get_vantrel_obj("carol", "https://new.vantrel.example");
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  // All eight threads got the same pointer, though "carol" has no user row and the object was
  // created on first use.
  for (const auto& obj : got) EXPECT_EQ(obj, got[0]);
  // A different cloud URL or a different user gives a separate object.
  EXPECT_NE(clouds.get_vantrel_obj("carol", "https://other.vantrel.example"), got[0]);
  EXPECT_NE(clouds.get_vantrel_obj("dave", "https://new.vantrel.example"), got[0]);
}

TEST_F(CfsTest, DevelopmentServersUseThePublicApi) {
  EXPECT_EQ(api_->api(), "api");
  VantrelCache clouds(services_->db(), services_->keystore(),
                      {.development = true, .transport = {.ca_file = testing::dev_root_ca()}});
  EXPECT_EQ(clouds.get_vantrel_obj("alice", sim_.url())->api(), "public-api");
  sim_.put_file("/a.docx", "dev");
  EXPECT_EQ(clouds.get_vantrel_obj("alice", sim_.url())->get_file("/a.docx", dir_ / "a")->status_code(), 200);
  // The development object asks the public API path for the download.
  EXPECT_EQ(sim_.requests().back().target, "/public-api/v1/fs-content/a.docx");
}

}  // namespace
}  // namespace quildo
