// SPDX-License-Identifier: Apache-2.0
#include "desktop/quit_flow.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "const/systray_const.hpp"
#include "core/log.hpp"
#include "support/test_support.hpp"

namespace quildo {
namespace {

// The tray's side of a quit, as the window procedure would see it: what was swept, asked, exited.
class QuitFlowTest : public ::testing::Test {
 protected:
  // Debug level makes sure the info lines the tests look for in error.log are written.
  void SetUp() override { log::init(logs_.path(), log::LEVEL_DEBUG, false); }
  void TearDown() override { log::shutdown(); }

  // The flow is built on first use, so a test can set the fields before it. The hooks read those
  // fields at call time, so a change made after building still takes effect.
  QuitFlow& flow() {
    if (!flow_) {
      flow_.emplace(QuitFlowHooks{
          .sweep =
              [this] {
                ++sweeps;
                // The thrown text should show up in error.log through the flow's catch.
                if (sweep_fails) throw std::runtime_error("database is locked");
                return open_names;
              },
          .confirm =
              [this](const std::string& title, const std::string& message) {
                asked.push_back(title + "|" + message);
                // This runs inside confirm, standing in for the box's message loop, where a second
                // command can arrive.
                if (while_asking) while_asking();
                if (confirm_fails) throw std::runtime_error("no desktop");
                return answer_yes;
              },
          .exit_bus = [this] { ++bus_exits; },
          .end_process = [this] { ++process_ends; },
      });
    }
    return *flow_;
  }
  // A missing error.log gives an empty string, so each find fails and the log shown is empty.
  std::string error_log() const {
    return std::filesystem::exists(logs_ / "error.log") ? testing::read_file(logs_ / "error.log") : std::string();
  }

  testing::TempDir logs_;
  std::optional<QuitFlow> flow_;
  std::vector<std::string> open_names;
  bool answer_yes = false;
  bool sweep_fails = false;
  bool confirm_fails = false;
  std::function<void()> while_asking;
  int sweeps = 0;
  std::vector<std::string> asked;
  int bus_exits = 0;
  int process_ends = 0;
};

TEST_F(QuitFlowTest, TheAnswerDecidesAndTheBoxNamesTheOpenFiles) {
  struct Case {
    std::string name;
    std::vector<std::string> open;
    bool yes;
    std::string message;
    int exits;
    std::string log_line;
  };
  const std::vector<Case> cases = {
      {"no files, No", {}, false, "Do you really want to Quit?", 0, "Quit aborted by user"},
      {"no files, Yes", {}, true, "Do you really want to Quit?", 1, "received quit signal from user"},
      {"two files, Yes",
       {"a.docx", "b.xlsx"},
       true,
       "Following files are currently open and will not be saved to Vantrel. \n\na.docx\nb.xlsx\n\n Do you really "
       "want to Quit?",
       1,
       "received quit signal from user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh flow; process_ends and sweeps carry over, and process_ends stays 0
    // because no case forces.
    flow_.reset();
    asked.clear();
    bus_exits = 0;
    open_names = c.open;
    answer_yes = c.yes;
    EXPECT_EQ(flow().on_command(CMD_EXIT_ID, 0), 0);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], "Vantrel Quildo Alert|" + c.message);
    EXPECT_EQ(bus_exits, c.exits);
    EXPECT_EQ(process_ends, 0);
    EXPECT_FALSE(flow().message_is_displayed());
    EXPECT_NE(error_log().find("SYSTRAY  " + c.log_line), std::string::npos) << error_log();
  }
}

TEST_F(QuitFlowTest, AllTheWordsOfTheCommandCount) {
  // Only the low word names the command: a high word (a notification code) does not change it.
  answer_yes = true;
  // The high word is set, yet the low word is the exit id, so this quits once with Yes.
  flow().on_command(0x10000u | CMD_EXIT_ID, 0);
  EXPECT_EQ(bus_exits, 1);
  // None of these low words is the exit id, so even the force lParam does not reach the quit.
  for (std::uintptr_t other : {std::uintptr_t{999}, std::uintptr_t{1001}, std::uintptr_t{0x10000}}) {
    flow().on_command(other, CMD_EXIT_PARAM_FORCE);
  }
  EXPECT_EQ(bus_exits, 1);
  EXPECT_EQ(process_ends, 0);
  // A single sweep shows that the ignored ids never got as far as the sweep.
  EXPECT_EQ(sweeps, 1);
  EXPECT_NE(error_log().find("SYSTRAY  invalid command id: 1001"), std::string::npos) << error_log();
}

TEST_F(QuitFlowTest, ASecondQuitWhileTheBoxIsShownSweepsAgainAndAsksNothing) {
  answer_yes = false;
  while_asking = [this] {
    EXPECT_TRUE(flow().message_is_displayed());
    // This nested Quit sees the flag raised, so it sweeps but asks nothing.
    flow().on_command(CMD_EXIT_ID, 0);
  };
  flow().on_command(CMD_EXIT_ID, 0);
  // There are two sweeps, one per command, because the sweep comes before the check on the open
  // box.
  EXPECT_EQ(sweeps, 2);
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(bus_exits, 0);
  // Once the box is gone, Quit asks again.
  while_asking = nullptr;
  // After the No answer the flag is down again, so this call asks.
  flow().on_command(CMD_EXIT_ID, 0);
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(QuitFlowTest, AForcedQuitEndsTheProcessWithoutAskingEvenWhileTheBoxIsShown) {
  flow().on_command(CMD_EXIT_ID, CMD_EXIT_PARAM_FORCE);
  EXPECT_EQ(process_ends, 1);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(sweeps, 1);

  // The forced quit arrives inside the box; the test's end_process returns, and the outer flow
  // then gets the No answer and does not exit the bus.
  while_asking = [this] { flow().on_command(CMD_EXIT_ID, CMD_EXIT_PARAM_FORCE); };
  flow().on_command(CMD_EXIT_ID, 0);
  EXPECT_EQ(process_ends, 2);
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_NE(error_log().find("SYSTRAY  received forced quit signal"), std::string::npos) << error_log();

  // An installer's quit is not held up by a clean-up that fails.
  sweep_fails = true;
  // A forced quit goes on to end_process even though the sweep throws.
  flow().on_command(CMD_EXIT_ID, CMD_EXIT_PARAM_FORCE);
  EXPECT_EQ(process_ends, 3);
}

TEST_F(QuitFlowTest, AnErrorInTheQuitIsLoggedAndQuildoKeepsRunning) {
  answer_yes = true;
  sweep_fails = true;
  // With the sweep failing, a user's quit stops before asking, although answer_yes would have said
  // Yes.
  EXPECT_EQ(flow().on_command(CMD_EXIT_ID, 0), 0);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(bus_exits, 0);
  EXPECT_NE(error_log().find("Cleaning up edit sessions before quitting failed"), std::string::npos) << error_log();
  EXPECT_NE(error_log().find("database is locked"), std::string::npos) << error_log();

  sweep_fails = false;
  confirm_fails = true;
  // confirm throws after the flag was raised; the catch has to lower it again.
  EXPECT_EQ(flow().on_command(CMD_EXIT_ID, 0), 0);
  EXPECT_EQ(bus_exits, 0);
  EXPECT_FALSE(flow().message_is_displayed());
  EXPECT_NE(error_log().find("Quitting failed; Quildo keeps running"), std::string::npos) << error_log();

  // The flag went down with the failure: the next Quit asks again.
  confirm_fails = false;
  // answer_yes is still true, so this asks, giving two questions in all, and exits the bus once.
  flow().on_command(CMD_EXIT_ID, 0);
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(bus_exits, 1);
}

TEST(QuitConfirmation, ALongListOfOpenFilesIsCutSoTheButtonsStayOnScreen) {
  std::vector<std::string> names;
  // The names run from f0 to three past the cap.
  for (std::size_t i = 0; i < MAX_ALERT_FILE_NAMES + 3; ++i) names.push_back("f" + std::to_string(i) + ".docx");
  const std::string message = quit_confirmation_message(names);
  // The last listed name is followed by the count of the rest and then the closing question.
  EXPECT_NE(message.find("\nf24.docx\nand 3 more\n\n Do you really want to Quit?"), std::string::npos) << message;
  EXPECT_EQ(message.find("f25.docx"), std::string::npos);
  // At exactly the cap every name is listed and no "more" line appears.
  names.resize(MAX_ALERT_FILE_NAMES);
  EXPECT_EQ(quit_confirmation_message(names).find("more"), std::string::npos);
}

}  // namespace
}  // namespace quildo
