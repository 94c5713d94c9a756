// SPDX-License-Identifier: Apache-2.0
#include "layers/layer_rule.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/test_support.hpp"

namespace quildo::layers {
namespace {

// Parses the text as an order file would be parsed.
Levels levels_of(const std::string& text) {
  std::istringstream in(text);
  return read_levels(in);
}

// Creates the parent folders first, so a case file such as web/server.cpp can be written into a
// fresh tree.
void write(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(LayerRule, OrderFileHoldsLevelsTopFirst) {
  // Comment and blank lines make no level, the comment after web is cut off, and the two folders
  // on one line share level 2.
  EXPECT_EQ(levels_of("# top first\napp\n\nweb  # the server\nhttp_client desktop\ncore\n"),
            (Levels{{"app"}, {"web"}, {"http_client", "desktop"}, {"core"}}));
  // app is named on two lines and throws; a file of comments alone has no folders and throws as
  // well.
  EXPECT_THROW(levels_of("app\nweb\napp\n"), std::runtime_error);
  EXPECT_THROW(levels_of("# nothing\n"), std::runtime_error);
}

TEST(LayerRule, EachIncludeIsJudgedByTheFoldersOfBothEnds) {
  // const is the bottom level, so an include generated from src/const passes from any folder.
  const Levels levels = levels_of("app\nweb\nhttp_client desktop\ncore\nconst\n");
  struct Case {
    std::string file;  // below src/
    std::string line;
    std::string refusal;  // empty: allowed
  } cases[] = {
      {"web/server.cpp", "#include \"core/log.hpp\"", ""},
      {"web/server.cpp", "#include \"web/server.hpp\"", ""},
      {"web/server.cpp", "  #  include \"const/x.hpp\"  // why", ""},
      {"app/main.cpp", "#include \"web/server.hpp\"", ""},
      {"web/server.cpp", "#include \"app/wiring.hpp\"", "points up: app is above web"},
      {"core/log.cpp", "#include \"web/server.hpp\"", "points up: web is above core"},
      {"desktop/tray.cpp", "#include \"http_client/client.hpp\"",
       "points sideways: http_client is on the level of desktop"},
      {"web/server.cpp", "#include \"reporting/sink.hpp\"", "reporting is no folder of src/layers.txt"},
      {"web/server.cpp", "#include \"support/test_support.hpp\"", "support is for test code only"},
      {"web/server_test.cpp", "#include \"support/test_support.hpp\"", ""},
      {"web/server_test.cpp", "#include \"sim/cloud_sim.hpp\"", ""},
      {"web/web_test_fixture.hpp", "#include \"support/test_support.hpp\"", ""},
      {"web/contest.cpp", "#include \"sim/cloud_sim.hpp\"", "sim is for test code only"},
      {"web/server.cpp", "#include \"beside.hpp\"", ""},
      {"core/log.cpp", "#include \"build_config.hpp\"", ""},
      {"app/main.cpp", "#include \"nowhere.hpp\"",
       "names no folder and is neither beside the file nor generated from src/const"},
      {"web/server.cpp", "#include <app/wiring.hpp>", ""},
      {"web/server.cpp", "// #include \"app/wiring.hpp\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.line);
    // Each case gets a fresh tree, so files written for one case never affect another.
    quildo::testing::TempDir tree;
    const std::filesystem::path src = tree.path() / "src";
    for (const char* folder : {"app", "web", "http_client", "desktop", "core", "const"}) {
      std::filesystem::create_directories(src / folder);
    }
    // beside.hpp sits next to web/server.cpp for the "beside" case, and build_config.hpp.in lets
    // core/log.cpp's bare include resolve to const.
    write(src / "web" / "beside.hpp", "");
    write(src / "const" / "build_config.hpp.in", "");
    write(src / c.file, "// first line\n" + c.line + "\n");
    const std::vector<Violation> found = check_tree(levels, src);
    if (c.refusal.empty()) {
      // The message operand is evaluated only when the expectation fails, and then found holds at
      // least one violation.
      EXPECT_TRUE(found.empty()) << found.front().message;
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].file, "src/" + c.file);
    EXPECT_EQ(found[0].line, 2);
    // Matched as a substring, because check_tree puts the `#include "..."` text before the reason.
    EXPECT_NE(found[0].message.find(c.refusal), std::string::npos) << found[0].message;
  }
}

TEST(LayerRule, FolderMissingFromTheOrderIsNamed) {
  quildo::testing::TempDir tree;
  const std::filesystem::path src = tree.path() / "src";
  write(src / "core" / "log.cpp", "#include \"core/log.hpp\"\n");
  write(src / "extra" / "x.cpp", "#include \"core/log.hpp\"\n");
  const std::vector<Violation> found = check_tree(levels_of("core\n"), src);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].file, "src/extra");
  EXPECT_EQ(found[0].line, 0);
}

}  // namespace
}  // namespace quildo::layers
