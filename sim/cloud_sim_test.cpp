// SPDX-License-Identifier: Apache-2.0
#include "sim/cloud_sim.hpp"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/clock.hpp"
#include "support/test_support.hpp"

namespace quildo::sim {
namespace {

using ::testing::ElementsAre;

// The outcome of one fetch: libcurl's result code, the HTTP status (0 when no status line arrived,
// as with a refused connection), the body and the answer's headers in the order received.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  HeaderList headers;
  // Returns the first header whose name matches in any letter case, or "" when there is none, so
  // an absent header and an empty value look the same to a test.
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return "";
  }
};

// The tests fill this with designated initialisers, which must follow member order: method,
// headers, body, chunked, path_as_is.
struct Call {
  std::string method = "GET";
  std::vector<std::string> headers{};
  std::optional<std::string> body{};
  bool chunked = false;  // send the body without announcing its size
  // Keeps "..", "." and "%2e%2e" segments in the URL as written instead of letting libcurl squash
  // them, so that the simulator's own path check is what refuses them.
  bool path_as_is = false;
};

// One request with libcurl, verifying the simulator against the development root CA.
Reply fetch(const std::string& url, const Call& call = {}) {
  Reply reply;
  // The handle is released by curl_easy_cleanup on every return path, including early test
  // failures.
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  // Peer verification stays on, so a request succeeds only if the simulator's certificate chains
  // to the development root CA and matches the host name.
  curl_easy_setopt(h.get(), CURLOPT_CAINFO, testing::dev_root_ca().c_str());
  // Keeps libcurl from using signals for its timeouts, which is needed in a process that also runs
  // the simulator's server threads.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  // Bounds every call at 30 s, so a stall that is never released makes the call fail instead of
  // hanging the test.
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 30L);
  if (call.path_as_is) curl_easy_setopt(h.get(), CURLOPT_PATH_AS_IS, 1L);
  curl_slist* list = nullptr;
  for (const auto& line : call.headers) list = curl_slist_append(list, line.c_str());
  // With this header and a read callback, libcurl sends the body in chunks with no Content-Length,
  // so the upload route must stream a body of unknown size.
  if (call.chunked) list = curl_slist_append(list, "Transfer-Encoding: chunked");
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, list);
  // The read cursor of a chunked upload: pos counts the bytes already handed to libcurl.
  struct Upload {
    const std::string* data;
    std::size_t pos = 0;
  } upload{call.body ? &*call.body : nullptr};
  // Only "POST" sends a body; any other method value leaves libcurl's default GET.
  if (call.method == "POST") {
    curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
    if (call.chunked) {
      curl_easy_setopt(h.get(), CURLOPT_READDATA, &upload);
      curl_easy_setopt(
          h.get(), CURLOPT_READFUNCTION, +[](char* buf, size_t size, size_t n, void* ud) -> size_t {
            auto* u = static_cast<Upload*>(ud);
            // Hands over the smallest of libcurl's buffer, the bytes left and 100000, so a large
            // body goes out in many chunks. For example, with 17 bytes left and a 65536-byte
            // buffer, take is 17; the next call returns 0, which ends the chunked body.
            std::size_t take = std::min(size * n, std::min<std::size_t>(u->data->size() - u->pos, 100000));
            std::memcpy(buf, u->data->data() + u->pos, take);
            u->pos += take;
            return take;
          });
    } else {
      // The size is set explicitly so libcurl sends exactly the body's bytes; no body becomes an
      // empty POST with Content-Length 0.
      curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(call.body ? call.body->size() : 0));
      curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, call.body ? call.body->data() : "");
    }
  }
  // Each piece of the answer body is appended; returning anything other than s * n would make
  // libcurl abort the transfer.
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(
      h.get(), CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) -> size_t {
        static_cast<std::string*>(ud)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &reply.headers);
  // libcurl passes every answer line here, including the status line and the closing blank line.
  // Lines without a colon are skipped, and the value loses leading blanks and trailing blanks and
  // CRLF. For example, "X-Vantrel-Request-Id: rid-1\r\n" becomes ("X-Vantrel-Request-Id",
  // "rid-1").
  curl_easy_setopt(
      h.get(), CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* ud) -> size_t {
        std::string line(p, s * n);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
          std::string value = line.substr(colon + 1);
          value.erase(0, value.find_first_not_of(" \t"));
          // For a value that is all whitespace, find_last_not_of returns npos, npos + 1 wraps to
          // 0, and the value becomes "".
          value.erase(value.find_last_not_of(" \t\r\n") + 1);
          static_cast<HeaderList*>(ud)->emplace_back(line.substr(0, colon), value);
        }
        return s * n;
      });
  // The code is kept even on failure: the tests check CURLE_PARTIAL_FILE when a cut body falls
  // short of its Content-Length, and CURLE_COULDNT_CONNECT while the simulator is offline.
  reply.code = curl_easy_perform(h.get());
  // The status is read even after a failed transfer, because a cut download has already received
  // its 200 status line.
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  // The header list is freed only after perform, since libcurl reads it during the transfer.
  curl_slist_free_all(list);
  return reply;
}

// The OAUTH form of the header, accepted as alice because SetUp registers tok-alice.
const std::string AUTH = "Authorization: OAUTH oauth_token=tok-alice,oauth_version=2.0";

// Each test gets a fresh simulator on an ephemeral port, driven by a manual clock, with alice's
// token already registered.
class CloudSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SimOptions options;
    // On the manual clock, lock lifetimes move only when a test calls clock_.advance, not with
    // real time.
    options.clock = &clock_;
    sim_ = std::make_unique<CloudSim>(options);
    sim_->add_token("tok-alice", "alice");
    sim_->start();
  }
  // Resetting destroys the simulator here, stopping its threads while clock_, which it points to,
  // is still alive.
  void TearDown() override { sim_.reset(); }

  std::string url(std::string_view path) const { return sim_->url() + std::string(path); }
  // Posts a lock or unlock action for /Docs/a.docx. The "action" field of the JSON body decides
  // which route the request is recorded under, and an empty token asks for a new lock.
  Reply lock_call(std::string_view action, std::string_view token, double timeout = 660,
                  const std::string& auth = AUTH) {
    nlohmann::ordered_json body{{"action", action}, {"lock_timeout", timeout}, {"lock_token", token}};
    return fetch(url("/api/v1/fs/Docs/a.docx"), {.method = "POST", .headers = {auth}, .body = body.dump()});
  }

  ManualClock clock_;
  std::unique_ptr<CloudSim> sim_;
};

TEST_F(CloudSimTest, DownloadAndUploadGoThroughTheStorageFolder) {
  sim_->put_file("/Shared/My Docs/é.docx", "hello");

  Reply got = fetch(url("/api/v1/fs-content/Shared/My%20Docs/%C3%A9.docx"), {.headers = {AUTH}});
  ASSERT_EQ(got.code, CURLE_OK);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "hello");

  // 3 MiB + 17 bytes, with a varying letter every 4099 bytes, so a lost or reordered chunk changes
  // the stored content.
  std::string big(3 * 1024 * 1024 + 17, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
    // The suffix makes the two passes differ, so the second upload must replace the first one's
    // file.
    std::string content = big + (chunked ? "c" : "l");
    Reply put = fetch(url("/public-api/v1/fs-content/New/b.bin"),
                      {.method = "POST", .headers = {AUTH}, .body = content, .chunked = chunked});
    ASSERT_EQ(put.code, CURLE_OK);
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(sim_->read_file("/New/b.bin"), content);
    // body_size counts the received bytes even though the body itself went to disk.
    auto uploads = sim_->requests_of(ROUTE_UPLOAD);
    EXPECT_EQ(uploads.back().body_size, content.size());
    EXPECT_EQ(uploads.back().user, "alice");
  }
  // Nothing but the file is left in its folder.
  std::vector<std::string> names;
  // Only b.bin is listed, which shows the upload's temporary file was renamed into place rather
  // than left behind.
  for (const auto& e : std::filesystem::directory_iterator(sim_->file_path("/New/b.bin").parent_path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_THAT(names, ElementsAre("b.bin"));

  EXPECT_EQ(fetch(url("/api/v1/fs-content/missing.txt"), {.headers = {AUTH}}).status, 404);
}

TEST_F(CloudSimTest, RecordsTheRequestAsSent) {
  Reply r = fetch(url("/api/v1/fs-content/a%20b.txt?x=1"),
                  {.headers = {"Zeta: 1", "alpha:  two ", AUTH, "X-Vantrel-Request-Id: rid-1"}});
  EXPECT_EQ(r.status, 404);
  // The request id comes back in the answer even on a 404.
  EXPECT_EQ(r.header("X-Vantrel-Request-Id"), "rid-1");
  auto recs = sim_->requests();
  ASSERT_EQ(recs.size(), 1u);
  const RecordedRequest& rec = recs[0];
  EXPECT_EQ(rec.method, "GET");
  EXPECT_EQ(rec.target, "/api/v1/fs-content/a%20b.txt?x=1");
  EXPECT_EQ(rec.path, "/api/v1/fs-content/a b.txt");
  EXPECT_EQ(rec.route, ROUTE_DOWNLOAD);
  EXPECT_EQ(rec.status, 404);
  EXPECT_EQ(rec.outcome, "answered");
  // Host and Accept are libcurl's own headers and come before the ones the call added; names keep
  // the case they were sent in.
  EXPECT_THAT(rec.header_names(),
              ElementsAre("Host", "Accept", "Zeta", "alpha", "Authorization", "X-Vantrel-Request-Id"));
  // The lookup ignores letter case, and the stored value has its surrounding blanks removed.
  EXPECT_EQ(rec.header("ALPHA"), "two");
}

// A missing header, an unknown token, an empty token and the Basic scheme all get 401; the OAUTH
// and Bearer forms both map to their users.
TEST_F(CloudSimTest, ChecksTheAccessToken) {
  sim_->put_file("/a.txt", "x");
  sim_->add_token("tok-bob", "bob");
  struct Case {
    std::string header;
    long status;
  } cases[] = {
      {"", 401},
      {"Authorization: OAUTH oauth_token=wrong,oauth_version=2.0", 401},
      {"Authorization: OAUTH oauth_token=,oauth_version=2.0", 401},
      {"Authorization: Basic dG9rLWFsaWNl", 401},
      {AUTH, 200},
      {"Authorization: Bearer tok-bob", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    std::vector<std::string> headers;
    if (!c.header.empty()) headers.push_back(c.header);
    EXPECT_EQ(fetch(url("/api/v1/fs-content/a.txt"), {.headers = headers}).status, c.status);
  }
  // The online check needs no token.
  Reply online = fetch(url("/downloads/test/vt-client-check.txt"));
  EXPECT_EQ(online.status, 200);
  EXPECT_EQ(online.body, "Orvane\n");
  // An upload refused for its token leaves the file alone, and the connection stays usable.
  EXPECT_EQ(fetch(url("/api/v1/fs-content/a.txt"), {.method = "POST", .body = std::string(100000, 'z')}).status, 401);
  EXPECT_EQ(sim_->read_file("/a.txt"), "x");
}

TEST_F(CloudSimTest, LocksHaveTokensAndALifetime) {
  sim_->put_file("/Docs/a.docx", "x");
  sim_->add_token("tok-bob", "bob");
  const std::string bob = "Authorization: Bearer tok-bob";

  Reply first = lock_call("lock", "");
  ASSERT_EQ(first.status, 200);
  // A lock taken with an empty token answers a fresh token, which renewal and unlock must then
  // present.
  std::string token = nlohmann::json::parse(first.body)["lock_token"];
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(sim_->lock_of("/Docs/a.docx")->user, "alice");

  struct Step {
    const char* what;
    std::string action;
    std::string token;
    std::string auth;
    long status;
  } steps[] = {
      {"renewal with the token", "lock", token, AUTH, 200},
      {"someone else, no token", "lock", "", bob, 423},
      {"a wrong token", "lock", "other", AUTH, 423},
      {"unlock with a wrong token", "unlock", "other", AUTH, 423},
      {"unlock with the token", "unlock", token, AUTH, 200},
      {"unlock without a lock", "unlock", token, AUTH, 404},
      {"bob locks now", "lock", "", bob, 200},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(lock_call(s.action, s.token, 660, s.auth).status, s.status);
  }

  // Bob's lock lapses after its lifetime.
  clock_.advance(659);
  EXPECT_EQ(lock_call("lock", "").status, 423);
  clock_.advance(2);
  EXPECT_FALSE(sim_->lock_of("/Docs/a.docx"));
  EXPECT_EQ(lock_call("lock", "").status, 200);

  // lock_as uses its default lifetime of 660 s and makes carol the holder on the simulator's side.
  sim_->lock_as("/Docs/a.docx", "carol");
  Reply held = lock_call("lock", "");
  EXPECT_EQ(held.status, 423);
  // A 423 answer names the holder in "lockedBy".
  EXPECT_EQ(nlohmann::json::parse(held.body)["lockedBy"], "carol");

  // An action that is not a string is refused with 400.
  EXPECT_EQ(
      fetch(url("/api/v1/fs/Docs/a.docx"), {.method = "POST", .headers = {AUTH}, .body = "{\"action\": 1}"}).status,
      400);
  // Locking a path with no stored file answers 404.
  EXPECT_EQ(fetch(url("/api/v1/fs/Docs/none.docx"),
                  {.method = "POST", .headers = {AUTH}, .body = R"({"action": "lock", "lock_timeout": 660})"})
                .status,
            404);
  auto locks = sim_->requests_of(ROUTE_LOCK);
  ASSERT_FALSE(locks.empty());
  // The first recorded lock request is alice's initial lock; json() parses its body.
  EXPECT_EQ(locks.front().json()["action"], "lock");
}

TEST_F(CloudSimTest, MetadataDeviceReportsAndSettings) {
  sim_->put_file("/Docs/é.docx", "12345");
  // The metadata call is a POST whose body carries "_method": "GET" and the cloud path.
  auto metadata = [&](const std::string& path) {
    nlohmann::ordered_json body{{"_method", "GET"}, {"path", path}};
    return fetch(url("/rest/public/1.0/fsi"), {.method = "POST", .headers = {AUTH}, .body = body.dump()});
  };
  Reply m = metadata("/Docs/é.docx");
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(nlohmann::json::parse(m.body)["canUserLockFile"], true);
  // The size is 5, the byte length of "12345"; the non-ASCII character is only in the path.
  EXPECT_EQ(nlohmann::json::parse(m.body)["size"], 5);
  sim_->set_can_user_lock("/Docs/é.docx", false);
  EXPECT_EQ(nlohmann::json::parse(metadata("/Docs/é.docx").body)["canUserLockFile"], false);
  EXPECT_EQ(metadata("/Docs/none.docx").status, 404);

  // The device UUID comes from the path, the user from the token and the body is kept parsed.
  Reply d = fetch(url("/rest/public/1.0/device/1b4e28ba-2fa1-41d2-883f-0016d3cca427"),
                  {.method = "POST", .headers = {AUTH}, .body = R"({"deviceType": "VQL"})"});
  EXPECT_EQ(d.status, 200);
  auto reports = sim_->device_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].uuid, "1b4e28ba-2fa1-41d2-883f-0016d3cca427");
  EXPECT_EQ(reports[0].user, "alice");
  EXPECT_EQ(reports[0].body["deviceType"], "VQL");

  Reply s = fetch(url("/v5/settings"), {.headers = {AUTH}});
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(nlohmann::json::parse(s.body)["settings"]["sentrySampleRate"], 1.0);
  // The settings document is replaced whole, not merged.
  sim_->set_settings_document({{"settings", {{"sentrySampleRate", 0.25}}}});
  EXPECT_EQ(nlohmann::json::parse(fetch(url("/v5/settings"), {.headers = {AUTH}}).body)["settings"]["sentrySampleRate"],
            0.25);
  EXPECT_EQ(fetch(url("/v5/settings")).status, 401);
}

TEST_F(CloudSimTest, RefusesPathsOutsideItsFolder) {
  // Both the raw ".." and the percent-encoded "%2e%2e" segments are refused with 400, since the
  // check runs on the decoded path.
  EXPECT_EQ(fetch(url("/api/v1/fs-content/../../etc/passwd"), {.headers = {AUTH}, .path_as_is = true}).status, 400);
  EXPECT_EQ(fetch(url("/api/v1/fs-content/a/%2e%2e/%2e%2e/x"), {.headers = {AUTH}, .path_as_is = true}).status, 400);
  EXPECT_THROW(sim_->file_path("/a/../b"), SimError);
  // A path that does not start with "/" is refused as well.
  EXPECT_THROW(sim_->file_path("relative"), SimError);
}

TEST_F(CloudSimTest, InjectedStatusesApplyToTheNextRequestsOfTheirRoute) {
  sim_->put_file("/a.txt", "content");
  // times = 2: exactly the next two uploads get 403 with the extra header, and the third is
  // served.
  sim_->inject(ROUTE_UPLOAD, Fault::answer(403, {{"X-Vantrel-ErrorCode", "prohibited"}}, std::nullopt, 2));
  for (int i = 0; i < 2; ++i) {
    Reply r = fetch(url("/api/v1/fs-content/a.txt"), {.method = "POST", .headers = {AUTH}, .body = "new"});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.header("X-Vantrel-ErrorCode"), "prohibited");
    // Other routes are not affected.
    EXPECT_EQ(fetch(url("/api/v1/fs-content/a.txt"), {.headers = {AUTH}}).status, 200);
  }
  // The injected answers replaced the route, so nothing was written.
  EXPECT_EQ(sim_->read_file("/a.txt"), "content");
  EXPECT_EQ(fetch(url("/api/v1/fs-content/a.txt"), {.method = "POST", .headers = {AUTH}, .body = "new"}).status, 200);
  EXPECT_EQ(sim_->read_file("/a.txt"), "new");

  // An ANY_ROUTE fault also applies to the open online route; it is consumed once, then answers
  // are normal.
  sim_->inject(ANY_ROUTE, Fault::answer(503, {}, "busy"));
  Reply busy = fetch(url("/downloads/test/vt-client-check.txt"));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "busy");
  EXPECT_EQ(fetch(url("/downloads/test/vt-client-check.txt")).status, 200);
}

// What a test needs to judge the order of a client's calls: who held the file's lock when each
// request arrived, which answers were injected, and every version with its writer.
TEST_F(CloudSimTest, RecordsLockHoldersInjectedAnswersAndVersions) {
  sim_->put_file("/Docs/a.docx", "first", "bob");
  sim_->lock_as("/Docs/a.docx", "bob", 100);
  // The start time is captured because the manual clock need not start at 0.
  const double start = clock_.time();
  clock_.advance(10);
  // An upload over bob's lock is stored (the simulator leaves the judgement to the test) and shows
  // who held the lock.
  EXPECT_EQ(
      fetch(url("/api/v1/fs-content/Docs/a.docx"), {.method = "POST", .headers = {AUTH}, .body = "second"}).status,
      200);
  sim_->inject(ROUTE_UNLOCK, Fault::answer(500));
  // Although answered by the injected 500, the unlock is still recorded with its path and bob as
  // the holder, and bob's lock is left in place.
  EXPECT_EQ(lock_call("unlock", "").status, 500);
  // Bob's lock was set at start with 100 s to live; at start + 110 it has lapsed, so the lock
  // request records no holder.
  clock_.advance(100);  // bob's lock lapses
  EXPECT_EQ(lock_call("lock", "").status, 200);

  const std::vector<RecordedRequest> recs = sim_->requests();
  // Three records, because put_file and lock_as do not go through HTTP.
  ASSERT_EQ(recs.size(), 3u);
  const struct {
    const char* route;
    const char* locked_by;
    bool injected;
    double at;
  } want[] = {{"upload", "bob", false, 10}, {"unlock", "bob", true, 10}, {"lock", "", false, 110}};
  for (std::size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(want[i].route);
    EXPECT_EQ(recs[i].route, want[i].route);
    EXPECT_EQ(recs[i].cloud_path, "/Docs/a.docx");
    EXPECT_EQ(recs[i].locked_by, want[i].locked_by);
    EXPECT_EQ(recs[i].injected, want[i].injected);
    EXPECT_EQ(recs[i].at - start, want[i].at);
  }
  const std::vector<FileVersion> versions = sim_->versions_of("/Docs/a.docx");
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].user, "bob");
  EXPECT_EQ(versions[0].content, "first");
  EXPECT_EQ(versions[0].seq, 0u);
  EXPECT_EQ(versions[1].user, "alice");
  EXPECT_EQ(versions[1].content, "second");
  EXPECT_EQ(versions[1].locked_by, "bob");
  // The upload's version carries its request's seq, which links the stored content to the recorded
  // request.
  EXPECT_EQ(versions[1].seq, recs[0].seq);
  sim_->clear_versions();
  EXPECT_TRUE(sim_->versions_of("/Docs/a.docx").empty());
}

// A test can act after the cloud stored an upload and before the client hears of it.
TEST_F(CloudSimTest, CallsBackBetweenStoringAnUploadAndAnsweringIt) {
  SimOptions options;
  options.clock = &clock_;
  std::vector<std::string> seen;
  options.on_upload_stored = [&](const std::string& path, const std::string& user) {
    // Reading the file inside the callback shows the content is already on disk before the client
    // gets its answer.
    seen.push_back(path + " " + user + " " + sim_->read_file(path).value_or("?"));
  };
  // Replacing sim_ destroys the fixture's simulator first, and this one gets a callback.
  sim_ = std::make_unique<CloudSim>(options);
  sim_->add_token("tok-alice", "alice");
  sim_->start();
  EXPECT_EQ(fetch(url("/api/v1/fs-content/b.txt"), {.method = "POST", .headers = {AUTH}, .body = "new"}).status, 200);
  sim_->inject(ROUTE_UPLOAD, Fault::answer(503));
  // An injected status answers in place of the route, so nothing is stored and the callback does
  // not run: seen keeps one entry.
  EXPECT_EQ(fetch(url("/api/v1/fs-content/b.txt"), {.method = "POST", .headers = {AUTH}, .body = "x"}).status, 503);
  EXPECT_THAT(seen, ElementsAre("/b.txt alice new"));
}

TEST_F(CloudSimTest, DelaysAndStalls) {
  sim_->inject(ROUTE_ONLINE, Fault::delay(0.2));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch(url("/downloads/test/vt-client-check.txt")).status, 200);
  // Without pass_time, a delay spends real time, so at least 200 ms elapse.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));

  // A stall sends nothing until released, then drops the connection without an answer.
  sim_->inject(ROUTE_ONLINE, Fault::stall(60));
  std::thread releaser([&] {
    ASSERT_TRUE(sim_->wait_for_requests(ROUTE_ONLINE, 1));  // the delayed one
    for (int i = 0; i < 1000 && sim_->requests_of(ROUTE_ONLINE).size() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sim_->release_stalls();
  });
  // This blocks until the release; the connection is then dropped with no answer, so the code is
  // an error and the body is empty.
  Reply stalled = fetch(url("/downloads/test/vt-client-check.txt"));
  releaser.join();
  EXPECT_NE(stalled.code, CURLE_OK);
  EXPECT_EQ(stalled.body, "");
  // A second wait lets the stalled request's record reach its final outcome before it is checked.
  ASSERT_TRUE(sim_->wait_for_requests(ROUTE_ONLINE, 2));
  EXPECT_EQ(sim_->requests_of(ROUTE_ONLINE).back().outcome, "stalled");
}

// With pass_time, a delay is simulated time: it passes on the test's clock before the answer, so a
// lock that a slow request was meant to renew has lapsed by the time the request is served.
TEST_F(CloudSimTest, DelaysPassSimulatedTimeWhenAsked) {
  SimOptions options;
  options.clock = &clock_;
  // The delay advances the manual clock instead of sleeping.
  options.pass_time = [this](double seconds) { clock_.advance(seconds); };
  sim_ = std::make_unique<CloudSim>(options);
  sim_->add_token("tok-alice", "alice");
  sim_->start();
  sim_->put_file("/Docs/a.docx", "x");
  const double start = clock_.time();

  sim_->lock_as("/Docs/a.docx", "bob", 660);
  // The delay of 661 s exceeds the 660 s left on bob's lock, so the lock lapses before alice's
  // request is served and she gets the lock.
  sim_->inject(ROUTE_LOCK, Fault::delay(661));
  EXPECT_EQ(lock_call("lock", "").status, 200);  // bob's lock lapsed while the answer was slow
  EXPECT_EQ(clock_.time(), start + 661);
  EXPECT_EQ(sim_->lock_of("/Docs/a.docx")->user, "alice");
}

TEST_F(CloudSimTest, CutsConnectionsInTheMiddleOfABody) {
  std::string content(2 * 1024 * 1024, 'd');
  sim_->put_file("/big.bin", content);

  sim_->inject(ROUTE_DOWNLOAD, Fault::cut_after(100000));
  Reply partial = fetch(url("/api/v1/fs-content/big.bin"), {.headers = {AUTH}});
  // The answer announced the full 2 MiB, so libcurl reports a partial file with status 200 and
  // exactly 100000 bytes.
  EXPECT_EQ(partial.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(partial.status, 200);
  EXPECT_EQ(partial.body.size(), 100000u);
  ASSERT_TRUE(sim_->wait_for_requests(ROUTE_DOWNLOAD, 1));
  EXPECT_EQ(sim_->requests_of(ROUTE_DOWNLOAD).back().outcome, "cut");

  // Cutting the upload after 500000 bytes of its request body leaves the stored file as it was.
  sim_->inject(ROUTE_UPLOAD, Fault::cut_after(500000));
  Reply up = fetch(url("/api/v1/fs-content/big.bin"), {.method = "POST", .headers = {AUTH}, .body = "u" + content});
  EXPECT_NE(up.code, CURLE_OK);
  EXPECT_EQ(sim_->read_file("/big.bin"), content);

  // Cut faults also apply to ordinary JSON answers such as the settings.
  sim_->inject(ROUTE_SETTINGS, Fault::cut_after(5));
  EXPECT_EQ(fetch(url("/v5/settings"), {.headers = {AUTH}}).code, CURLE_PARTIAL_FILE);

  // The next requests are served normally.
  EXPECT_EQ(fetch(url("/api/v1/fs-content/big.bin"), {.headers = {AUTH}}).body, content);
}

TEST_F(CloudSimTest, GoesOfflineAndComesBack) {
  const int port = sim_->port();
  sim_->go_offline();
  EXPECT_FALSE(sim_->online());
  EXPECT_EQ(fetch(url("/downloads/test/vt-client-check.txt")).code, CURLE_COULDNT_CONNECT);
  sim_->go_online();
  // go_online listens again on the same port, so earlier URLs stay valid.
  EXPECT_EQ(sim_->port(), port);
  EXPECT_EQ(fetch(url("/downloads/test/vt-client-check.txt")).status, 200);
}

TEST_F(CloudSimTest, ServesUnderTheLocalHostNames) {
  // The development certificate is valid for both names, and url_for keeps the simulator's port.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    Reply r = fetch(sim_->url_for(host) + "/downloads/test/vt-client-check.txt");
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
  }
}

TEST_F(CloudSimTest, AddedRoutesServeBeforeOrAfterTheBuiltInOnes) {
  // The Route fields are filled in declaration order: name, method, matches, accepts, needs_auth,
  // streams_body, handler. With needs_auth false, no token is needed.
  sim_->add_route(Route{"hello", "GET", [](std::string_view p) { return p == "/hello"; }, nullptr, false, false,
                        [](Exchange& ex) { ex.text(200, "hi"); }});
  // With first = true, this route comes ahead of the built-in settings route for the same path.
  sim_->add_route(
      Route{"override", "GET", [](std::string_view p) { return p == "/v5/settings"; }, nullptr, false, false,
            [](Exchange& ex) {
              ex.json(200, {{"settings", nullptr}});
            }},
      /*first=*/true);
  EXPECT_EQ(fetch(url("/hello")).body, "hi");
  EXPECT_EQ(fetch(url("/v5/settings")).body, R"({"settings":null})");
  // The record carries the name of the route that actually served the request.
  EXPECT_EQ(sim_->requests().back().route, "override");
}

}  // namespace
}  // namespace quildo::sim
