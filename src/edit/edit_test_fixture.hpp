// A real SQLite file, a private HOME, logging into a temporary folder and a ManualClock for the
// edit-session tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "edit/lock_cache.hpp"
#include "edit/quildo_file.hpp"
#include "settings/config.hpp"
#include "state/db.hpp"
#include "support/test_support.hpp"

namespace quildo {

// Single steps of a processing pass, for the tests that drive one step at a time.
struct QuildoFileProbe {
  static bool upload_file_policy(QuildoFile& f) { return f.upload_file_policy(); }
  static bool retain_lock_policy(QuildoFile& f) { return f.retain_lock_policy(); }
  static bool give_up_processing(QuildoFile& f) { return f.give_up_processing(); }
  static bool move_non_uploaded_files(QuildoFile& f, bool exclude) { return f.move_non_uploaded_files(exclude); }
  static std::filesystem::path upload_copy_path(const QuildoFile& f) { return f.upload_copy_path(); }
};

class EditFixture : public ::testing::Test {
 protected:
  EditFixture() : home_env_("HOME", home_.path().string()) {}

  void SetUp() override {
    reset_local_config_for_tests();
    log::init(home_ / "logs", log::LEVEL_DEBUG, false);
    db::reset_connection_for_tests(home_ / "test.db");
    db::create();
    deps_.clock = &clock_;
    deps_.lock_refresh = &lock_refresh_;
    deps_.is_locked = [](const std::filesystem::path&) { return false; };
    deps_.rescue_root = home_ / "rescue";
  }
  void TearDown() override {
    db::reset_connection_for_tests();
    log::shutdown();
  }

  std::string error_log() const { return testing::read_file(home_ / "logs" / "error.log"); }

  // A user row for ann at the given cloud URL; returns its local user id.
  std::int64_t add_user(const std::string& user = "ann", const std::string& url = "https://acme.vantrel.example") {
    return db::add_cfs_user(user, url, "0b8f5a7e-1111-4a5b-9c3d-000000000001").value();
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
  EditDeps deps_;
};

}  // namespace quildo
