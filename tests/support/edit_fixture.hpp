// SPDX-License-Identifier: Apache-2.0
// The fixture of the edit-session tests: a private HOME, logging into a temporary folder, a
// ManualClock, a lock-refresh record on it and the process's services over a real SQLite file
// (TestServices). deps() hands the edit sessions these services with the test's seams: no file
// counts as open unless the test says so (is_open_), and rescued files go to HOME/rescue.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "edit/lock_cache.hpp"
#include "edit/quildo_file.hpp"
#include "support/quildo_file_probe.hpp"
#include "support/services.hpp"
#include "support/test_support.hpp"

namespace quildo {

class EditFixture : public ::testing::Test {
 protected:
  EditFixture() : home_env_("HOME", home_.path().string()) {}

  void SetUp() override {
    log::init(home_ / "logs", log::LEVEL_DEBUG, false);
    services_.emplace(home_ / "test.db", clock_);
  }
  void TearDown() override {
    services_.reset();
    log::shutdown();
  }

  testing::TestServices& services() { return *services_; }
  db::Database& db() { return services_->db(); }

  // What edit sessions use: these services, the fixture's lock-refresh record and the test's seams.
  EditDeps deps() { return deps(clock_, lock_refresh_); }
  // The same with another lock-refresh record (that of a restarted process).
  EditDeps deps(LockRefreshRecord& lock_refresh) { return deps(clock_, lock_refresh); }
  // The same on another clock, with a record on that clock.
  EditDeps deps(Clock& clock, LockRefreshRecord& lock_refresh) {
    EditDeps deps =
        make_edit_deps(clock, db(), services_->clouds(), platform_, services_->notifications(), lock_refresh);
    deps.is_locked = is_open_;
    deps.rescue_root = [root = home_ / "rescue"] { return root; };
    return deps;
  }

  std::string error_log() const { return testing::read_file(home_ / "logs" / "error.log"); }

  // A user row for ann at the given cloud URL; returns its local user id.
  std::int64_t add_user(const std::string& user = "ann", const std::string& url = "https://acme.vantrel.example") {
    return db().add_cfs_user(user, url, "0b8f5a7e-1111-4a5b-9c3d-000000000001").value();
  }

  // A local copy in its own edit folder.
  std::filesystem::path make_local(const std::string& folder, const std::string& name, const std::string& content) {
    const std::filesystem::path p = home_ / "temp" / folder / name;
    std::filesystem::create_directories(p.parent_path());
    testing::write_file(p, content);
    return p;
  }

  testing::TempDir home_;
  testing::ScopedEnv home_env_;
  ManualClock clock_;
  LockRefreshRecord lock_refresh_{clock_};
  std::function<bool(const std::filesystem::path&)> is_open_ = [](const std::filesystem::path&) { return false; };
  std::optional<testing::TestServices> services_;
  Platform platform_{Platform::DEFAULT_TIMEOUT, clock_};  // unused: is_open_ says which files are open
};

}  // namespace quildo
