// SPDX-License-Identifier: Apache-2.0
// The edit flow in a real browser: headless Chromium opens the simulator's file-list page, whose
// script runs the cloud's side of an edit against the installed quildo (preflights and the origin
// check, edit, sign-in through oauth, status polls); the fake desktop application saves and closes
// the file. The development CA is trusted through the browser's private NSS database, and
// certificate verification stays on everywhere. Skipped, saying why, without chromium or certutil.
// The last screenshot of the page is kept as an artefact; its path is printed.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "build_config.hpp"
#include "sim/cloud_sim.hpp"
#include "sim/demo_page.hpp"
#include "sim/signatures.hpp"
#include "support/edit_flow.hpp"
#include "support/fake_desktop_app.hpp"
#include "support/headless_chromium.hpp"

namespace quildo::testing {
namespace {

// Real time that one step of the flow may take (a sign-in round trip, a monitor pass, the wait of
// a closed file before its local copy goes).
constexpr double STEP_S = 60;

class BrowserEdit : public EditFlowTest {
 protected:
  void SetUp() override {
    if (const auto why = HeadlessChromium::missing_tools()) GTEST_SKIP() << *why;
    EditFlowTest::SetUp();
    page_.emplace(
        *sim_, sim::DemoOptions{.quildo_url = "https://" + std::string(build::LOCAL_HOSTNAME) + ":9404", .user = USER});
  }

  // The row of a file on the page, as a script expression.
  static std::string row(const std::string& cloud_path) {
    return "document.querySelector('tr[data-path=\"" + cloud_path + "\"]')";
  }

  std::optional<sim::DemoPage> page_;
};

TEST_F(BrowserEdit, OpenSignInSaveAndCloseFromThePage) {
  start();
  const std::string notes = "/Documents/notes.txt";
  const std::string saved = "Meeting notes: the catalogue shipped on Friday";  // one line: one command
  HeadlessChromium browser(dev_root_ca(), {build::LOCAL_HOSTNAME});
  const fs::path artefacts = dev_dir().parent_path() / "test-artefacts";
  fs::create_directories(artefacts);
  const fs::path shot = artefacts / "browser_edit.png";
  // On any failure below, the page as it stood is kept too.
  struct LastLook {
    HeadlessChromium& browser;
    fs::path png;
    ~LastLook() {
      try {
        browser.screenshot(png);
        std::cout << "Screenshot of the page: " << png.string() << std::endl;
      } catch (const std::exception& e) {
        std::cout << "No screenshot: " << e.what() << std::endl;
      }
    }
  } last_look{browser, shot};

  browser.open(page_->url("localhost"));
  ASSERT_TRUE(browser.wait_for(
      "document.querySelectorAll('#files tbody tr').length === " + std::to_string(page_->documents().size()), STEP_S));
  ASSERT_TRUE(browser.wait_for("document.getElementById('quildo-state').textContent === 'answers'", STEP_S))
      << browser.evaluate("document.getElementById('quildo-state').textContent").dump() << logs();

  // The click: preflight, the origin check (which fetches the page's domain statement), an edit
  // that asks for a token, the cloud's sign-in, oauth and back to the page, the edit again.
  browser.evaluate(row(notes) + ".querySelector('button').click()");
  ASSERT_TRUE(launcher_.wait_for_calls(1, STEP_S))
      << browser.evaluate(row(notes) + ".textContent").dump() << logs() << browser.output();
  EXPECT_EQ(sim_->requests_of(sim::ROUTE_DEMO_SIGN_IN).size(), 1u);
  EXPECT_FALSE(sim_->requests_of(sim::ROUTE_SIGNATURE).empty());
  EXPECT_NE(logs().find("Accepting 'localhost:" + std::to_string(sim_->port()) + "' domain signature"),
            std::string::npos)
      << logs();
  EXPECT_EQ(logs().find("Origin validation failed"), std::string::npos) << logs();
  const fs::path local = launcher_.calls()[0].path;
  EXPECT_EQ(local.filename(), "notes.txt");
  ASSERT_TRUE(browser.wait_for(row(notes) + ".dataset.state === 'open'", STEP_S));

  // The application holds the file open (the cloud copy gets locked), saves and closes it.
  {
    FakeDesktopApp app(local);
    ASSERT_TRUE(eventually([&] { return sim_->lock_of(notes).has_value(); }, STEP_S, 0.05)) << logs();
    ASSERT_TRUE(browser.wait_for(row(notes) + ".dataset.lockedBy === " + nlohmann::json(USER).dump(), STEP_S));
    app.write(saved);
    app.close();
    app.exit();
  }
  ASSERT_TRUE(eventually([&] { return sim_->read_file(notes) == saved; }, STEP_S, 0.05)) << logs();
  ASSERT_TRUE(browser.wait_for(row(notes) + ".dataset.modified === 'yes'", STEP_S))
      << browser.evaluate(row(notes) + ".textContent").dump();
  ASSERT_TRUE(eventually([&] { return !sim_->lock_of(notes).has_value(); }, STEP_S, 0.05)) << logs();
  EXPECT_FALSE(sim_->requests_of(sim::ROUTE_UNLOCK).empty());
  ASSERT_TRUE(eventually([&] { return !fs::exists(local.parent_path()); }, STEP_S, 0.1)) << logs();

  // The page ends showing the new version, no lock holder, and the file marked modified.
  ASSERT_TRUE(browser.wait_for(row(notes) + ".dataset.state === 'closed'", STEP_S))
      << browser.evaluate(row(notes) + ".textContent").dump();
  // One upload or more: a save that truncates first may be seen half done.
  const std::size_t versions = sim_->versions_of(notes).size();
  EXPECT_GE(versions, 2u);
  EXPECT_EQ(browser.evaluate(row(notes) + ".dataset.version"), std::to_string(versions));
  EXPECT_EQ(browser.evaluate(row(notes) + ".dataset.lockedBy"), "");
  EXPECT_EQ(browser.evaluate(row(notes) + ".dataset.modified"), "yes");
  EXPECT_EQ(browser.evaluate(row(notes) + ".querySelector('pre').textContent"), saved);
}

}  // namespace
}  // namespace quildo::testing
