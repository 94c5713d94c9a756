// SPDX-License-Identifier: Apache-2.0
// End-to-end tests of the edit flow up to the opened local copy: sign-in, download, README,
// launcher, status poll, and the refusals on the way (fixture: support/edit_flow.hpp).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/cloud_sim.hpp"
#include "state/db.hpp"
#include "support/edit_flow.hpp"

namespace quildo::testing {
namespace {

const std::string DEFAULT_ERROR_BODY =
    R"({"status": "failure", "errors": [{"code": "UNKNOWN_ERROR", "msg": "Encountered an unexpected error which prevented fulfilling the request"}]})";

bool is_uuid4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && std::string("0123456789abcdef").find(s[i]) == std::string::npos) return false;
  }
  return s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

class EditFlow : public EditFlowTest {};

TEST_F(EditFlow, SignInDownloadOpenAndPoll) {
  start();
  HttpAnswer pre = preflight();
  ASSERT_EQ(pre.status, 204) << pre.error << logs();
  EXPECT_EQ(pre.headers["access-control-allow-origin"], origin_);

  // No token stored: the device id comes back, and nothing is downloaded.
  sim_->put_file("/Shared/Plans/plan.xlsx", "plan v1");
  HttpAnswer first = edit("/Shared/Plans/plan.xlsx");
  ASSERT_EQ(first.status, 200) << first.error << logs();
  const auto answer = nlohmann::ordered_json::parse(first.body);
  EXPECT_EQ(answer["status"], "failure");
  EXPECT_EQ(answer["errors"],
            nlohmann::ordered_json::parse(R"([{"code": "OAUTH_TOKEN_NOT_FOUND", "msg": "Oauth token not found"}])"));
  const std::string device_id = answer["data"]["device_id"];
  EXPECT_TRUE(is_uuid4(device_id)) << device_id;
  EXPECT_TRUE(sim_->requests_of(sim::ROUTE_DOWNLOAD).empty());
  EXPECT_TRUE(edit_folders().empty());

  // The sign-in stores the token encrypted and sends the browser back to the cloud.
  HttpAnswer o = service_.call("GET", "/quildo/oauth?access_token=" + ACCESS_TOKEN + "&device_id=" + device_id +
                                          "&redirect_url=/app/index.do%23files");
  ASSERT_EQ(o.status, 302) << logs();
  EXPECT_EQ(o.headers["location"], origin_ + "/app/index.do%23files");
  const std::vector<db::UserRow> users = with_db([](db::Database& db) { return db.get_all_cfs_users(); });
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].details, device_id);
  ASSERT_TRUE(users[0].access_token);
  EXPECT_EQ(users[0].access_token->find(ACCESS_TOKEN), std::string::npos);
  EXPECT_NE(users[0].access_token->find('.'), std::string::npos);  // nonce.ciphertext

  // With the token: a fresh folder, the file, the README, the launcher, a token.
  sim_->add_token(ACCESS_TOKEN, USER);
  HttpAnswer second = edit("/Shared/Plans/plan.xlsx");
  ASSERT_EQ(second.status, 200) << second.error << logs();
  const auto ok = nlohmann::ordered_json::parse(second.body);
  ASSERT_EQ(ok["status"], "success") << second.body;
  const std::uint32_t token = ok["token"];
  ASSERT_TRUE(launcher_.wait_for_calls(1));
  const fs::path opened = launcher_.calls()[0].path;
  const fs::path folder = opened.parent_path();
  EXPECT_EQ(folder.parent_path(), service_.config_dir() / "temp");
  const std::string name = folder.filename().string();
  EXPECT_EQ(name.size(), 6u);
  EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) { return std::isupper(c) || std::isdigit(c); }));
  EXPECT_EQ(opened.filename(), "plan.xlsx");
  EXPECT_EQ(read_file(opened), "plan v1");
  EXPECT_EQ(read_file(folder / "README.txt"),
            "Use following information to manually upload file to Vantrel in case of any error:\n\n"
            "LOCAL FILE PATH: " +
                opened.string() + "\nVANTREL FILE PATH: /Shared/Plans/plan.xlsx\nUSER NAME: " + USER +
                "\nDOMAIN NAME: " + origin_ + "\n");
  const std::vector<sim::RecordedRequest> downloads = sim_->requests_of(sim::ROUTE_DOWNLOAD);
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].user, USER);
  EXPECT_EQ(downloads[0].header("X-Vantrel-Action-Source"), "QUILDO");
  EXPECT_TRUE(downloads[0].header("Vantrel-Client-Id").has_value());

  // Status: the known token answers "downloaded", unknown ones are left out.
  HttpAnswer st = post("/quildo/status", {{"tokens", {token, 99}}});
  ASSERT_EQ(st.status, 200) << logs();
  EXPECT_EQ(st.body, R"({"status": "success", "file_status": [{"token": )" + std::to_string(token) +
                         R"(, "status": "downloaded", "modified": false}]})");

  // A cloud file called README.txt keeps its name; the readme moves aside.
  sim_->put_file("/Shared/Plans/Readme.TXT", "own readme");
  ASSERT_EQ(nlohmann::ordered_json::parse(edit("/Shared/Plans/Readme.TXT").body)["status"], "success");
  ASSERT_TRUE(launcher_.wait_for_calls(2));
  const fs::path own = launcher_.calls()[1].path;
  EXPECT_EQ(read_file(own), "own readme");
  EXPECT_TRUE(fs::exists(own.parent_path() / "README_VANTREL.txt"));
  EXPECT_FALSE(fs::exists(own.parent_path() / "README.txt"));

  const std::string all = logs();
  EXPECT_EQ(all.find(ACCESS_TOKEN), std::string::npos) << "the access token reached a log";
  EXPECT_EQ(all.find(COOKIE_VALUE), std::string::npos) << "a cookie value reached a log";
  EXPECT_NE(all.find("CLIENT   Redirecting to: '" + origin_ + "/app/index.do%23files'"), std::string::npos) << all;
}

// Each refusal of the cloud gives its answer, and no folder is left behind.
TEST_F(EditFlow, CloudRefusalsLeaveNoFolder) {
  start();
  ASSERT_EQ(preflight().status, 204);
  const std::string device_id = sign_in();
  sim_->put_file("/Shared/Plans/plan.xlsx", "plan v1");
  struct Case {
    int cloud_status;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {404, 200, R"({"status": "failure", "errors": [{"code": "FILE_NOT_FOUND", "msg": "File not found"}]})"},
      {401, 200,
       R"({"status": "failure", "errors": [{"code": "OAUTH_TOKEN_INVALID", "msg": "Oauth token is invalid"}], "data": {"device_id": ")" +
           device_id + R"("}})"},
      {403, 403, DEFAULT_ERROR_BODY},
      {302, 500, DEFAULT_ERROR_BODY},
      {503, 503, DEFAULT_ERROR_BODY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cloud_status);
    sim_->inject(sim::ROUTE_DOWNLOAD, sim::Fault::answer(c.cloud_status));
    HttpAnswer a = edit("/Shared/Plans/plan.xlsx");
    EXPECT_EQ(a.status, c.status) << logs();
    EXPECT_EQ(a.body, c.body);
    EXPECT_TRUE(edit_folders().empty());
  }
  // A cloud that cannot be reached: 500, no folder.
  sim_->go_offline();
  EXPECT_EQ(edit("/Shared/Plans/plan.xlsx").status, 500);
  EXPECT_TRUE(edit_folders().empty());
  sim_->go_online();
  EXPECT_TRUE(launcher_.calls().empty());
  EXPECT_NE(logs().find("CLIENT   File not found on server: '/Shared/Plans/plan.xlsx'"), std::string::npos);
}

// A stored edit session that holds the cloud lock makes a second edit a busy refusal, without a
// download; an edit session that is only downloaded does not.
TEST_F(EditFlow, SecondEditOfALockedFileIsRefused) {
  start();
  ASSERT_EQ(preflight().status, 204);
  sign_in();
  sim_->put_file("/Shared/Plans/plan.xlsx", "plan v1");
  ASSERT_EQ(nlohmann::ordered_json::parse(edit("/Shared/Plans/plan.xlsx").body)["status"], "success");
  ASSERT_EQ(nlohmann::ordered_json::parse(edit("/Shared/Plans/plan.xlsx").body)["status"], "success");
  EXPECT_EQ(edit_folders().size(), 2u);

  with_db([](db::Database& db) {
    for (const db::FileRow& row : db.get_all_files()) {
      db.update_file(row.local_path, row.fs_path, row.local_user_id, {.status = "locked"});
    }
    return 0;
  });
  const std::size_t downloads = sim_->requests_of(sim::ROUTE_DOWNLOAD).size();
  HttpAnswer busy = edit("/Shared/Plans/plan.xlsx");
  EXPECT_EQ(busy.status, 200);
  EXPECT_EQ(busy.body, R"({"status": "failure", "reason": "File is already being edited."})");
  EXPECT_EQ(sim_->requests_of(sim::ROUTE_DOWNLOAD).size(), downloads);
  EXPECT_EQ(edit_folders().size(), 2u);
}

// A user row of an earlier version has no device id: the edit gives that row one, so the token
// stored for it is found by the next edit.
TEST_F(EditFlow, UserRowWithoutDeviceIdGetsOne) {
  with_db([this](db::Database& db) {
    db.create();
    db.add_cfs_user(USER, origin_, "placeholder");
    return 0;
  });
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((service_.config_dir() / "vantrel_edit.db").string().c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> conn(raw, &sqlite3_close);
    ASSERT_EQ(sqlite3_exec(conn.get(), "UPDATE user SET details = NULL", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  start();
  ASSERT_EQ(preflight().status, 204);
  const std::string device_id = sign_in();
  const std::vector<db::UserRow> users = with_db([](db::Database& db) { return db.get_all_cfs_users(); });
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].details, device_id);

  sim_->put_file("/Shared/Plans/plan.xlsx", "plan v1");
  EXPECT_EQ(nlohmann::ordered_json::parse(edit("/Shared/Plans/plan.xlsx").body)["status"], "success") << logs();
}

TEST_F(EditFlow, OauthRefusals) {
  start();
  ASSERT_EQ(preflight().status, 204);
  // An unknown device: 404, nothing stored.
  HttpAnswer unknown = service_.call(
      "GET", "/quildo/oauth?access_token=x&device_id=00000000-0000-4000-8000-000000000000&redirect_url=/app");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, DEFAULT_ERROR_BODY);
  EXPECT_EQ(service_.call("GET", "/quildo/oauth?access_token=x&device_id=y").status, 400);

  // A redirect that does not begin with "/" stays on the cloud's host.
  const std::string device_id = nlohmann::ordered_json::parse(edit("/a.docx").body)["data"]["device_id"];
  HttpAnswer o = service_.call("GET", "/quildo/oauth?access_token=" + ACCESS_TOKEN + "&device_id=" + device_id +
                                          "&redirect_url=.evil.example/x");
  ASSERT_EQ(o.status, 302);
  EXPECT_EQ(o.headers["location"], origin_ + "/.evil.example/x");
  o = service_.call("GET", "/quildo/oauth?access_token=" + ACCESS_TOKEN + "&device_id=" + device_id +
                               "&redirect_url=%40evil.example");
  EXPECT_EQ(o.headers["location"], origin_ + "/%40evil.example");
}

// The app-started notice comes on the first run after installation: with --install-done (the
// marker stays), or else from the installer's marker, which is consumed.
TEST_F(EditFlow, InstallDoneAndTheMarkerQueueTheStartNotice) {
  const std::string notice =
      "NOTIFY   cmd: App Started, data: {'message': '%s has started successfully.', 'title': '%s started'}";
  const fs::path marker = service_.config_dir() / ".done_installation";
  write_file(marker, "");
  start({"--install-done"});
  EXPECT_TRUE(wait_for_log(notice)) << logs();
  EXPECT_TRUE(fs::exists(marker));
  stop();

  write_file(service_.log_dir() / "error.log", "");
  start();
  EXPECT_TRUE(wait_for_log(notice)) << logs();
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace quildo::testing
