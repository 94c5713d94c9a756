// SPDX-License-Identifier: Apache-2.0
#include "sim/demo_page.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sim/cloud_sim.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace quildo::sim {
namespace {

using testing::HttpAnswer;
using testing::HttpCall;

// Each test gets its own simulator. sim_ is declared before page_, so the DemoPage is built on it
// and adds its routes before SetUp calls start().
class DemoPageTest : public ::testing::Test {
 protected:
  void SetUp() override { sim_.start(); }

  // Sends one request to the simulator over its TLS address, trusting the development root CA. A
  // body also sets Content-Type to JSON; emplace leaves a Content-Type the caller already gave
  // unchanged.
  HttpAnswer call(const std::string& method, const std::string& target, std::optional<std::string> body = {},
                  std::map<std::string, std::string> headers = {}) {
    HttpCall c;
    c.method = method;
    c.url = sim_.url() + target;
    c.ca_file = testing::dev_root_ca();
    c.body = std::move(body);
    c.headers = std::move(headers);
    if (c.body) c.headers.emplace("Content-Type", "application/json");
    return testing::http_request(c);
  }

  // Fetches the whole file list and returns the entry whose "path" matches. A missing entry
  // records a non-fatal failure and returns an empty JSON value.
  nlohmann::json file(const std::string& cloud_path) {
    const HttpAnswer a = call("GET", "/demo/files");
    EXPECT_EQ(a.status, 200);
    for (const auto& f : nlohmann::json::parse(a.body)) {
      if (f["path"] == cloud_path) return f;
    }
    ADD_FAILURE() << cloud_path << " is not listed: " << a.body;
    return {};
  }

  CloudSim sim_;
  // The two values the first test looks for in the served HTML.
  DemoPage page_{sim_, {.quildo_url = "https://quildo.localhost:9404", .user = "ann@demo.example"}};
};

TEST_F(DemoPageTest, ThePageNamesQuildoAndLetsItsScriptReachOnlyThisOriginAndQuildo) {
  HttpAnswer page = call("GET", "/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  // The page carries the address and user as data attributes; the script reads them from there.
  EXPECT_NE(page.body.find(R"(data-quildo="https://quildo.localhost:9404")"), std::string::npos);
  EXPECT_NE(page.body.find(R"(data-user="ann@demo.example")"), std::string::npos);
  // The CSP limits the page's fetches to its own origin and the configured Quildo address, and its
  // scripts to its own origin.
  EXPECT_NE(page.headers["content-security-policy"].find("connect-src 'self' https://quildo.localhost:9404;"),
            std::string::npos);
  EXPECT_NE(page.headers["content-security-policy"].find("script-src 'self';"), std::string::npos);
  // The script and style are served as separate files with their own content types, which a
  // script-src 'self' policy needs.
  for (const auto& [target, type] : {std::pair{"/demo/page.js", "text/javascript; charset=utf-8"},
                                     std::pair{"/demo/page.css", "text/css; charset=utf-8"}}) {
    SCOPED_TRACE(target);
    HttpAnswer a = call("GET", target);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers["content-type"], type);
  }
}

TEST_F(DemoPageTest, TheFileListFollowsTheCloudsContentVersionsAndLocks) {
  const HttpAnswer a = call("GET", "/demo/files");
  ASSERT_EQ(a.status, 200);
  const auto list = nlohmann::json::parse(a.body);
  // One entry per demo document. Before any change, each is version 1, unlocked and non-empty.
  ASSERT_EQ(list.size(), page_.documents().size());
  for (const auto& f : list) {
    SCOPED_TRACE(f.dump());
    EXPECT_EQ(f["version"], 1);
    EXPECT_EQ(f["locked_by"], "");
    EXPECT_GT(f["size"].get<int>(), 0);
  }
  // The OpenDocument sample lists without text content.
  EXPECT_EQ(file("/Documents/letter.odt")["content"], nullptr);

  // A save by the user makes notes.txt version 2 and names its writer. A lock by another user
  // shows up in locked_by.
  sim_.put_file("/Documents/notes.txt", "saved by the desktop app\n", "ann@demo.example");
  sim_.lock_as("/Documents/plan.md", "bob@demo.example");
  const auto notes = file("/Documents/notes.txt");
  EXPECT_EQ(notes["version"], 2);
  EXPECT_EQ(notes["modified_by"], "ann@demo.example");
  EXPECT_EQ(notes["content"], "saved by the desktop app\n");
  EXPECT_EQ(file("/Documents/plan.md")["locked_by"], "bob@demo.example");

  // A save that is not UTF-8 still lists, cut to the limit and with its bytes replaced.
  sim_.put_file("/Documents/budget.csv", std::string(DEMO_CONTENT_LIMIT + 10, '\xff'), "ann@demo.example");
  // "size" gives the full stored size (limit + 10) even though the listed content is cut.
  const auto budget = file("/Documents/budget.csv");
  EXPECT_EQ(budget["cut"], true);
  EXPECT_EQ(budget["size"], DEMO_CONTENT_LIMIT + 10);
}

// A made-up bearer token is refused first, so the later 200 comes from the issued token.
// demo_documents().front() is notes.txt's initial content.
TEST_F(DemoPageTest, SignInIssuesATokenTheCloudAcceptsForThatUser) {
  const HttpAnswer before = call("GET", "/api/v1/fs-content/Documents/notes.txt", {}, {{"Authorization", "Bearer x"}});
  EXPECT_EQ(before.status, 401);
  const HttpAnswer a = call("POST", "/demo/sign-in", R"({"user": "ann@demo.example"})");
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string token = nlohmann::json::parse(a.body)["access_token"];
  const HttpAnswer download =
      call("GET", "/api/v1/fs-content/Documents/notes.txt", {}, {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, demo_documents().front().content);
}

TEST_F(DemoPageTest, SignInRefusesBodiesWithoutAUsableUserName) {
  struct Case {
    std::string name;
    std::string body;
    int status;
  };
  // Each case is one over a limit or one missing piece. The user is DEMO_USER_LIMIT + 1
  // characters, and the padding alone is DEMO_SIGN_IN_BODY_LIMIT bytes, so the whole body goes
  // past the limit and gets 413, not 400.
  const std::vector<Case> cases = {
      {"not JSON", "user=ann", 400},
      {"no user", R"({"name": "ann"})", 400},
      {"empty user", R"({"user": ""})", 400},
      {"user not text", R"({"user": 7})", 400},
      {"user too long", R"({"user": ")" + std::string(DEMO_USER_LIMIT + 1, 'a') + R"("})", 400},
      {"body too large", R"({"user": "ann", "pad": ")" + std::string(DEMO_SIGN_IN_BODY_LIMIT, 'a') + R"("})", 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer a = call("POST", "/demo/sign-in", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    // No refused sign-in may leak a token in its body.
    EXPECT_EQ(a.body.find("access_token"), std::string::npos);
  }
}

// The OpenDocument sample is a ZIP that an archiver reads whole, with "mimetype" stored first.
TEST(DemoDocuments, TheOpenDocumentSampleIsAnArchiveWithItsMimeTypeFirst) {
  // The text holds <, > and &, so content.xml has to escape them.
  const std::string odt = minimal_odt("Dear <customer> & co");
  static constexpr std::string_view MIME = "application/vnd.oasis.opendocument.text";
  // A ZIP local header is 30 bytes, then the 8-byte name "mimetype". Its stored data starting at
  // offset 38 means no compression and no extra field.
  ASSERT_GT(odt.size(), 38 + MIME.size());
  EXPECT_EQ(odt.substr(30, 8), "mimetype");
  EXPECT_EQ(odt.substr(38, MIME.size()), MIME);
  // The archive checks need the unzip tool; the header checks above have already run.
  if (testing::run_command({"sh", "-c", "command -v unzip >/dev/null"}) != 0) GTEST_SKIP() << "unzip is not installed";
  testing::TempDir dir;
  testing::write_file(dir.path() / "letter.odt", odt);
  // "unzip -tq" tests every member's integrity and exits 0 only when all are sound.
  EXPECT_EQ(testing::run_command({"unzip", "-tq", (dir.path() / "letter.odt").string()}), 0);
  // The path goes in as $0 of the sh -c script, so it is never pasted into the command text.
  EXPECT_EQ(testing::run_command({"sh", "-c", "unzip -p \"$0\" content.xml | grep -q 'Dear &lt;customer&gt; &amp; co'",
                                  (dir.path() / "letter.odt").string()}),
            0);
}

}  // namespace
}  // namespace quildo::sim
