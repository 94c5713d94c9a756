// SPDX-License-Identifier: Apache-2.0
#include "edit/file_store.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/edit_fixture.hpp"

namespace quildo {
namespace {

namespace fs = std::filesystem;

class StoreTest : public EditFixture {};

// Reduces the store's edit sessions to their local base names, in the order get_quildo_files
// returns them, so that one EXPECT_EQ can compare the whole set.
std::vector<std::string> paths_of(const std::vector<std::shared_ptr<QuildoFile>>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f->local_path.filename().string());
  return out;
}

TEST_F(StoreTest, LoadsRowsThatBuildAndSkipsOthers) {
  const std::int64_t uid = add_user();
  db().add_file(make_local("A", "a.docx", "a"), "/a.docx", uid, {.status = "uploaded"});
  // This row's user id names no user, so no edit session can be built for it. Building the store
  // drops it from the list and from the database, which is why only one row is left below.
  db().add_file(make_local("B", "b.docx", "b"), "/b.docx", uid + 100);  // no such user
  QuildoFileStore store(deps());
  EXPECT_EQ(paths_of(store.get_quildo_files()), std::vector<std::string>{"a.docx"});
  EXPECT_EQ(db().get_all_files().size(), 1u);
}

TEST_F(StoreTest, PollsFindARegisteredFileAtOnceAndUnknownTokensAnswerNothing) {
  const std::int64_t uid = add_user();
  QuildoFileStore store(deps());
  const std::uint32_t token = store.add_file(make_local("A", "a.docx", "a"), "/a.docx", uid);
  std::optional<nlohmann::ordered_json> entry = store.get_and_clear_webui_refresh_status(token);
  ASSERT_TRUE(entry);
  // A session answers its first poll at once, as downloaded and not modified. The token after it
  // was never issued, so polling it gives nothing.
  EXPECT_EQ(entry->dump(), R"({"token":)" + std::to_string(token) + R"(,"status":"downloaded","modified":false})");
  EXPECT_FALSE(store.get_and_clear_webui_refresh_status(token + 1));

  // After an upload the first poll answers modified, the second not.
  std::vector<std::shared_ptr<QuildoFile>> files = store.get_quildo_files();
  ASSERT_EQ(files.size(), 1u);
  // Setting the status to uploaded and asking for a refresh makes the next poll report modified.
  // That poll clears the flag, so the one after it reports false while the status stays uploaded.
  files[0]->set_status("uploaded");
  files[0]->set_fs_refresh("required");
  EXPECT_EQ((*store.get_and_clear_webui_refresh_status(token))["modified"], true);
  EXPECT_EQ((*store.get_and_clear_webui_refresh_status(token))["modified"], false);
  EXPECT_EQ((*store.get_and_clear_webui_refresh_status(token))["status"], "uploaded");
}

// A registration whose edit session cannot be built says so and leaves no row behind: nothing
// would watch it.
TEST_F(StoreTest, RegistrationThatCannotBuildRaisesAndLeavesNoRow) {
  const std::int64_t uid = add_user();
  // Two ways for a registration to fail: a missing user, or a cloud-client factory that throws.
  // Each must raise RegistrationError and leave neither a database row nor a store entry.
  struct Case {
    std::string name;
    std::int64_t user;
    bool client_fails;
  };
  const std::vector<Case> cases = {
      {"no such user", uid + 100, false},
      {"cloud client fails", uid, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditDeps deps = this->deps();
    if (c.client_fails) {
      // The factory's runtime_error must reach the caller as a RegistrationError, not as the raw
      // exception.
      deps.get_vantrel_obj = [](std::string_view, std::string_view) -> std::shared_ptr<Vantrel> {
        throw std::runtime_error("database is locked");
      };
    }
    QuildoFileStore store(deps);
    const fs::path local = make_local("A", "a.docx", "a");
    EXPECT_THROW(store.add_file(local, "/Docs/a.docx", c.user), RegistrationError);
    EXPECT_FALSE(db().get_file(local, c.user));
    EXPECT_TRUE(store.get_quildo_files().empty());
  }
}

TEST_F(StoreTest, RemovalsApplyBeforeAdditions) {
  const std::int64_t uid = add_user();
  QuildoFileStore store(deps());
  const fs::path a = make_local("A", "a.docx", "a");
  const std::uint32_t first = store.add_file(a, "/a.docx", uid);
  EXPECT_EQ(store.get_quildo_files().size(), 1u);

  // A path already in the set keeps its edit session.
  const std::uint32_t again = store.add_file(a, "/a.docx", uid);
  std::vector<std::shared_ptr<QuildoFile>> files = store.get_quildo_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]->local_file_token, first);
  EXPECT_FALSE(store.get_and_clear_webui_refresh_status(again));
  EXPECT_NE(error_log().find("already in monitor loop"), std::string::npos);

  // Unregistering and registering the same path before one fetch leaves the new edit session.
  store.delete_file(a, uid);
  const std::uint32_t fresh = store.add_file(a, "/a.docx", uid);
  files = store.get_quildo_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]->local_file_token, fresh);
  EXPECT_FALSE(store.get_and_clear_webui_refresh_status(first));

  // An unregistered edit session answers polls until the next fetch.
  store.delete_file(a, uid);
  // The deleted session still answers this one poll, because the removal is applied only by the
  // next get_quildo_files. After that fetch, polls answer nothing and the removal is logged.
  EXPECT_TRUE(store.get_and_clear_webui_refresh_status(fresh));
  EXPECT_TRUE(store.get_quildo_files().empty());
  EXPECT_FALSE(store.get_and_clear_webui_refresh_status(fresh));
  EXPECT_NE(error_log().find("Removing from monitor loop: {'" + a.string() + "'}"), std::string::npos);
}

// Web threads register and poll while the monitor fetches.
TEST_F(StoreTest, ConcurrentRegistrationAndFetching) {
  const std::int64_t uid = add_user();
  QuildoFileStore store(deps());
  std::vector<std::thread> web;
  for (int t = 0; t < 4; ++t) {
    // Four threads each register 10 files, 40 in all, and each poll made right after its own
    // registration must find the file.
    web.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string name = "f" + std::to_string(t) + "_" + std::to_string(i);
        const std::uint32_t token = store.add_file(make_local(name, name, "x"), "/" + name, uid);
        EXPECT_TRUE(store.get_and_clear_webui_refresh_status(token));
      }
    });
  }
  // These fetches run while the threads register, so additions and fetches interleave. The final
  // count of 40 shows that none was lost.
  for (int i = 0; i < 50; ++i) store.get_quildo_files();
  for (std::thread& t : web) t.join();
  EXPECT_EQ(store.get_quildo_files().size(), 40u);
}

}  // namespace
}  // namespace quildo
