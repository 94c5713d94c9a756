// SPDX-License-Identifier: Apache-2.0
#include "web/edit_endpoints.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/cfs.hpp"
#include "core/log.hpp"
#include "edit/file_store.hpp"
#include "reporting/scope.hpp"
#include "reporting/scope_recorder_for_tests.hpp"
#include "settings/folders.hpp"
#include "sim/cloud_sim.hpp"
#include "state/db.hpp"
#include "support/edit_fixture.hpp"
#include "support/test_support.hpp"

namespace quildo {
namespace {

using testing::read_file;
using testing::TempDir;

TEST(EditEndpoints, RandomNamesAndDeviceIds) {
  std::set<std::string> names;
  for (int i = 0; i < 200; ++i) {
    const std::string s = get_random_string();
    ASSERT_EQ(s.size(), 6u);
    for (char c : s) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << s;
    names.insert(s);
    const std::string id = generate_uuid();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[k], '-');
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
  }
  EXPECT_GT(names.size(), 190u);
}

TEST(EditEndpoints, ReadmeNameAndContent) {
  struct Case {
    std::string file;
    std::string readme;
  };
  const std::vector<Case> cases = {
      {"README.txt", "README_VANTREL.txt"},
      {"Readme.TXT", "README_VANTREL.txt"},
      {"notes.txt", "README.txt"},
      {"README.txt.bak", "README.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    create_readme(dir.path(), c.file, dir / c.file, "/Shared/Plans/" + c.file, "ann", "https://acme.example");
    EXPECT_EQ(
        read_file(dir / c.readme),
        "Use following information to manually upload file to Vantrel in case of any error:\n\nLOCAL FILE PATH: " +
            (dir / c.file).string() + "\nVANTREL FILE PATH: /Shared/Plans/" + c.file +
            "\nUSER NAME: ann\nDOMAIN NAME: https://acme.example\n");
  }
}

// The browser always lands on the cloud URL's own host.
TEST(EditEndpoints, OauthRedirectTarget) {
  struct Case {
    std::string redirect;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/app/index.do#files", "https://acme.example/app/index.do%23files"},
      {"/", "https://acme.example/"},
      {"/a b/ü?x=1&y", "https://acme.example/a%20b/%C3%BC%3Fx%3D1%26y"},
      {".example.net/x", "https://acme.example/.example.net/x"},
      {"@example.net", "https://acme.example/%40example.net"},
      {"", "https://acme.example/"},
      {"//evil.example", "https://acme.example//evil.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.redirect);
    EXPECT_EQ(oauth_redirect_target("https://acme.example", c.redirect), c.expected);
  }
}

TEST(EditEndpoints, RunAsyncKeepsTheResultOrTheError) {
  int ran = 0;
  run_async("TEST_ASYNC", [&ran] { ran = 1; }).get();
  EXPECT_EQ(ran, 1);
  std::future<void> failed = run_async("TEST_ASYNC", [] { throw std::runtime_error("boom"); });
  EXPECT_THROW(failed.get(), std::runtime_error);
}

constexpr const char* DEVICE_ID = "0b8f5a7e-1111-4a5b-9c3d-000000000003";

// The edit flow in process: a real SQLite file, a private HOME, the cloud simulator over HTTPS
// with verification on, and the store the endpoints register in.
class EditFlowTest : public EditFixture {
 protected:
  void SetUp() override {
    EditFixture::SetUp();
    sim_.put_file("/Docs/plan.docx", "v1");
    sim_.start();
    services().sign_in(sim_, "ann", DEVICE_ID, "tok-ann");
  }
  void TearDown() override {
    sim_.stop();
    EditFixture::TearDown();
  }
  // The edit folders below the temporary folder.
  std::vector<std::filesystem::path> edit_folders() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(get_temp_folder(), ec)) out.push_back(e.path());
    return out;
  }

  std::function<void()> on_delay_;  // runs on the simulator's thread while a delayed answer waits
  sim::CloudSim sim_{sim_options()};

 private:
  sim::SimOptions sim_options() {
    sim::SimOptions options;
    options.pass_time = [this](double) {
      if (on_delay_) on_delay_();
    };
    return options;
  }
};

// An edit whose session cannot be registered answers 500 and leaves neither folder nor row.
TEST_F(EditFlowTest, SessionThatCannotBeRegisteredAnswers500) {
  EditDeps unresolved = deps();
  unresolved.get_user_details = [](std::int64_t) -> std::optional<db::UserRow> { return std::nullopt; };
  QuildoFileStore store(unresolved);
  EditEndpoints endpoints(unresolved, services().keystore(), store, nullptr);
  const EditEndpoints::Answer answer = endpoints.edit_file("/Docs/plan.docx", sim_.url(), "ann", "{}");
  EXPECT_EQ(answer.status, 500);
  EXPECT_TRUE(edit_folders().empty());
  EXPECT_TRUE(db().get_all_files().empty());
  EXPECT_TRUE(store.get_quildo_files().empty());
}

// Crash reports raised during an edit name the user, the domain and the device: every error record
// of the edit is written while that scope is open, and the scope ends with the request.
TEST_F(EditFlowTest, ErrorsOfAnEditAreReportedInTheScopeOfItsUser) {
  QuildoFileStore store(deps());
  EditEndpoints endpoints(deps(), services().keystore(), store, nullptr);
  testing::ErrorScopeRecorder recorder;
  EXPECT_EQ(endpoints.edit_file("/Docs/missing.docx", sim_.url(), "ann", "{}").status, 200);
  EXPECT_FALSE(current_scope());
  const std::vector<testing::ErrorScopeRecorder::Record> seen = recorder.records();
  ASSERT_FALSE(seen.empty());
  for (const auto& [message, scope] : seen) {
    SCOPED_TRACE(message);
    ASSERT_TRUE(scope);
    EXPECT_EQ(scope->username, "ann");
    EXPECT_EQ(scope->domain, get_vantrel_domain(sim_.url()).value());
    EXPECT_EQ(scope->device_id, DEVICE_ID);
  }
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const auto& record) {
    return record.first.find("File not found on server") != std::string::npos;
  }));
}

// Two edits of one cloud file at the same time: the second waits for the first and answers its
// session; one download, one folder, one session. A later edit starts afresh.
TEST_F(EditFlowTest, EditsOfOneFileAtOnceShareOneSession) {
  QuildoFileStore store(deps());
  EditEndpoints endpoints(deps(), services().keystore(), store, nullptr);
  sim_.inject(sim::ROUTE_DOWNLOAD, sim::Fault::delay(1));
  on_delay_ = [&] {
    // The first download is held until the second edit is waiting for its turn.
    EXPECT_TRUE(
        testing::eventually([&] { return error_log().find("waits for the one under way") != std::string::npos; }));
  };
  std::future<EditEndpoints::Answer> first =
      std::async(std::launch::async, [&] { return endpoints.edit_file("/Docs/plan.docx", sim_.url(), "ann", "{}"); });
  ASSERT_TRUE(testing::eventually([&] { return sim_.requests_of(sim::ROUTE_DOWNLOAD).size() == 1; }));
  const EditEndpoints::Answer second = endpoints.edit_file("/Docs/plan.docx", sim_.url(), "ann", "{}");
  const EditEndpoints::Answer one = first.get();
  ASSERT_EQ(one.status, 200) << error_log();
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(one.body.at("token"), second.body.at("token"));
  EXPECT_EQ(sim_.requests_of(sim::ROUTE_DOWNLOAD).size(), 1u);
  EXPECT_EQ(edit_folders().size(), 1u);
  EXPECT_EQ(db().get_all_files().size(), 1u);

  const EditEndpoints::Answer later = endpoints.edit_file("/Docs/plan.docx", sim_.url(), "ann", "{}");
  ASSERT_EQ(later.status, 200);
  EXPECT_NE(later.body.at("token"), one.body.at("token"));
  EXPECT_EQ(sim_.requests_of(sim::ROUTE_DOWNLOAD).size(), 2u);
}

}  // namespace
}  // namespace quildo
