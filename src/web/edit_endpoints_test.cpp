#include "web/edit_endpoints.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace quildo
