// SPDX-License-Identifier: Apache-2.0
// End-to-end tests of an edit session's life after the download: a fake desktop application (a
// real process that holds the local copy open) saves and closes, the running quildo locks,
// uploads, releases and deletes against the cloud simulator, and an outage of the simulator takes
// quildo offline and back. These run in real time: the open-file listing is reused for 10 s, and
// the way back online takes the failing pings' spacing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/cloud_sim.hpp"
#include "state/db.hpp"
#include "support/edit_flow.hpp"
#include "support/fake_desktop_app.hpp"

namespace quildo::testing {
namespace {

const std::string FS_PATH = "/Shared/Plans/plan.docx";
// Failing pings are 30 s apart and three good ones 3 s apart bring the network back.
constexpr double NETWORK_RECOVERY_TIMEOUT = 60;

// Waits (real time, polling) until `done` answers true; answers its last answer.
bool wait_until(const std::function<bool()>& done, double timeout_s) {
  return testing::eventually(done, timeout_s, 0.1);
}

// Sleeps into the next whole second of the wall clock. Modification times are whole seconds, so a
// save in the same second as the download or the last save shows no newer time while the file is
// open; the user's saves here come a second apart, as a person's do.
void next_second() {
  const auto now = std::chrono::system_clock::now();
  const auto next = std::chrono::ceil<std::chrono::seconds>(now);
  std::this_thread::sleep_until(next + std::chrono::milliseconds(50));
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class EditLife : public EditFlowTest {
 protected:
  // Signs in, puts `content` in the cloud, asks for the edit and starts the fake application on
  // the local copy that the launcher was given. Answers the local file token.
  std::uint32_t open_in_application(const std::string& content) {
    start();
    EXPECT_EQ(preflight().status, 204);
    sign_in();
    sim_->put_file(FS_PATH, content);
    const HttpAnswer a = edit(FS_PATH);
    const auto body = nlohmann::ordered_json::parse(a.body);
    EXPECT_EQ(body["status"], "success") << a.body << logs();
    EXPECT_TRUE(launcher_.wait_for_calls(1));
    local_ = launcher_.calls().at(0).path;
    app_ = std::make_unique<FakeDesktopApp>(local_);
    return body["token"];
  }

  // The status-poll item of `token`, or nullopt when quildo no longer knows it.
  std::optional<nlohmann::ordered_json> poll(std::uint32_t token) {
    const HttpAnswer a = post("/quildo/status", {{"tokens", {token}}});
    EXPECT_EQ(a.status, 200) << a.error;
    const auto body = nlohmann::ordered_json::parse(a.body);
    if (body["file_status"].empty()) return std::nullopt;
    return body["file_status"][0];
  }

  // The status in the edit-session row of the local copy, or nullopt without a row. Read from the
  // database so that the web page's refresh flag is left alone.
  std::optional<std::string> row_status() {
    return with_db([this](db::Database& db) -> std::optional<std::string> {
      for (const db::FileRow& row : db.get_all_files()) {
        if (fs::path(row.local_path) == local_) return row.status;
      }
      return std::nullopt;
    });
  }

  bool cloud_holds_lock() { return sim_->lock_of(FS_PATH).has_value(); }
  std::string error_log() const { return read_file(service_.log_dir() / "error.log"); }

  fs::path local_;
  std::unique_ptr<FakeDesktopApp> app_;
};

// Open, lock, save, upload, poll, close, unlock, quiet time, poll, delete: the whole life of an
// edit session through a real application process.
TEST_F(EditLife, SaveInTheApplicationReachesTheCloudAndTheCopyGoesAfterThePoll) {
  const std::uint32_t token = open_in_application("plan v1");

  // Held open: locked in the cloud (the open-file listing is up to 10 s old).
  ASSERT_TRUE(wait_until([&] { return cloud_holds_lock(); }, 30)) << logs();
  EXPECT_EQ(sim_->lock_of(FS_PATH)->user, USER);
  ASSERT_TRUE(wait_until([&] { return row_status() == "locked"; }, 5)) << logs();

  // A save reaches the cloud while the file stays open and locked.
  next_second();
  app_->write("plan v2, saved in the application");
  ASSERT_TRUE(wait_until([&] { return sim_->read_file(FS_PATH) == "plan v2, saved in the application"; }, 10))
      << logs();
  ASSERT_TRUE(wait_until([&] { return row_status() == "locked+uploaded"; }, 5)) << logs();
  EXPECT_TRUE(cloud_holds_lock());
  const std::vector<sim::RecordedRequest> uploads = sim_->requests_of(sim::ROUTE_UPLOAD);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].status, 200);

  // The page learns of the change once.
  std::optional<nlohmann::ordered_json> item = poll(token);
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["status"], "locked+uploaded");
  EXPECT_EQ((*item)["modified"], true);
  EXPECT_EQ((*poll(token))["modified"], false);

  // Closed: the lock is released, and after the quiet time the edit session waits for the page.
  app_->close();
  ASSERT_TRUE(wait_until([&] { return !cloud_holds_lock(); }, 30)) << logs();
  EXPECT_FALSE(sim_->requests_of(sim::ROUTE_UNLOCK).empty());
  ASSERT_TRUE(wait_until([&] { return row_status() == "pending_delete"; }, 30)) << logs();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(fs::exists(local_)) << "deleted before the page saw the release";

  // The next poll takes the release's refresh; then the copy and its folder go, and the token
  // is forgotten.
  item = poll(token);
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["status"], "pending_delete");
  EXPECT_EQ((*item)["modified"], true);
  ASSERT_TRUE(wait_until([&] { return !fs::exists(local_.parent_path()); }, 10)) << logs();
  EXPECT_TRUE(edit_folders().empty());
  ASSERT_TRUE(wait_until([&] { return !poll(token); }, 5));
  EXPECT_FALSE(row_status());
  EXPECT_EQ(sim_->read_file(FS_PATH), "plan v2, saved in the application");
  EXPECT_EQ(sim_->requests_of(sim::ROUTE_UPLOAD).size(), 1u) << "an unchanged copy was sent again";
  app_->exit();
}

// The cloud goes away mid-session: the save made meanwhile stops the processing, every task
// pauses, the user is told once per save, and the save is uploaded after three good pings.
TEST_F(EditLife, OfflineSaveIsAnnouncedOncePerSaveAndUploadedAfterThreeGoodPings) {
  const std::uint32_t token = open_in_application("plan v1");
  ASSERT_TRUE(wait_until([&] { return cloud_holds_lock(); }, 30)) << logs();
  // The page takes the lock's refresh, so that the last poll below shows the upload's.
  ASSERT_TRUE(wait_until([&] { return row_status() == "locked"; }, 5)) << logs();
  EXPECT_EQ((*poll(token))["status"], "locked");
  const std::string offline_notice =
      "{'message': 'plan.docx could not be saved to Vantrel. Your changes will be uploaded when you are back "
      "online.', 'title': 'No internet connection'}";

  sim_->go_offline();
  next_second();
  app_->write("plan v2, written while offline");
  ASSERT_TRUE(
      wait_until([&] { return error_log().find("Network state changed to: disabled") != std::string::npos; }, 10))
      << logs();
  ASSERT_TRUE(wait_until([&] { return count_of(error_log(), offline_notice) == 1; }, 15)) << logs();

  // A second save while offline is announced too (at the next sweep, at most 10 s later) ...
  next_second();
  app_->write("plan v3, written while offline, longer");
  ASSERT_TRUE(wait_until([&] { return count_of(error_log(), offline_notice) == 2; }, 15)) << logs();
  // ... and without a new save, the next sweep announces nothing.
  std::this_thread::sleep_for(std::chrono::seconds(11));
  EXPECT_EQ(count_of(error_log(), offline_notice), 2u) << logs();
  EXPECT_TRUE(sim_->requests_of(sim::ROUTE_UPLOAD).empty());

  // Back online: nothing but pings until three in a row succeeded, then the last save goes up.
  sim_->clear_requests();
  sim_->go_online();
  ASSERT_TRUE(wait_until([&] { return sim_->read_file(FS_PATH) == "plan v3, written while offline, longer"; },
                         NETWORK_RECOVERY_TIMEOUT))
      << logs();
  std::size_t good_pings = 0;
  for (const sim::RecordedRequest& r : sim_->requests()) {
    if (r.route == sim::ROUTE_UPLOAD) break;
    SCOPED_TRACE(r.target);
    for (std::string_view file_call : {sim::ROUTE_LOCK, sim::ROUTE_UNLOCK, sim::ROUTE_METADATA, sim::ROUTE_DOWNLOAD}) {
      EXPECT_NE(r.route, file_call) << "a file call before the network counted as back";
    }
    if (r.route == sim::ROUTE_ONLINE && r.status == 200) ++good_pings;
  }
  EXPECT_EQ(good_pings, 3u);
  EXPECT_NE(error_log().find("Network state changed to: enabled"), std::string::npos);
  EXPECT_EQ(count_of(error_log(), offline_notice), 2u);
  const std::optional<nlohmann::ordered_json> item = poll(token);
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["status"], "locked+uploaded");
  EXPECT_EQ((*item)["modified"], true);
  app_->exit();
}

}  // namespace
}  // namespace quildo::testing
