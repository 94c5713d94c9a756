// SPDX-License-Identifier: Apache-2.0
// The services that start-up builds, built in process for a test: a real SQLite file, an
// in-memory credential store under a keystore, and cloud clients that trust the development CA;
// users signed in on simulated clouds with tokens that the simulator accepts. restart() loses what
// a process keeps in memory, as a restart does; the database file and the credential store stay.
//
// Objects handed out (cloud clients, references to the database or the keystore) belong to the
// services as they were: after restart(), use_credential_store() or use_cloud_settings() take them
// afresh. Used from the test's thread; the services themselves are as thread-safe as in the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "api/cfs.hpp"
#include "core/clock.hpp"
#include "desktop/notify.hpp"
#include "sim/cloud_sim.hpp"
#include "state/credential_store.hpp"
#include "state/db.hpp"
#include "state/keystore.hpp"
#include "support/test_support.hpp"

namespace quildo::testing {

class TestServices {
 public:
  // Cloud clients of the public API path that trust the development CA (verification stays on).
  static VantrelSettings trusting_clouds() { return VantrelSettings{.transport = {.ca_file = dev_root_ca()}}; }

  // Opens (or creates) the database at `db_path` and prepares its tables.
  TestServices(std::filesystem::path db_path, Clock& clock, VantrelSettings cloud_settings = trusting_clouds())
      : clock_(clock),
        db_path_(std::move(db_path)),
        cloud_settings_(std::move(cloud_settings)),
        credentials_(std::make_unique<MemoryCredentialStore>()) {
    restart();
    db_->create();
  }
  TestServices(const TestServices&) = delete;
  TestServices& operator=(const TestServices&) = delete;

  // Signs `user` in on `sim` at `cfs_url`: the simulator accepts `token` for the user, the user row
  // holds `device` and the keystore the token. Returns the local user id.
  std::int64_t sign_in(sim::CloudSim& sim, const std::string& cfs_url, const std::string& user,
                       const std::string& device, const std::string& token) {
    sim.add_token(token, user);
    const std::int64_t local_user_id = db_->add_cfs_user(user, cfs_url, device).value();
    keystore_->set_access_token(device, token);
    return local_user_id;
  }
  std::int64_t sign_in(sim::CloudSim& sim, const std::string& user, const std::string& device,
                       const std::string& token) {
    return sign_in(sim, sim.url(), user, device, token);
  }

  // A restart of the process: a new connection, keystore and cloud-client cache.
  void restart() {
    clouds_.reset();
    keystore_.reset();
    db_.reset();
    db_ = std::make_unique<db::Database>(db_path_);
    _build_keystore_and_clouds();
  }
  // The keystore on another credential store from now on (a fresh keystore and cache).
  void use_credential_store(std::unique_ptr<CredentialStore> store) {
    clouds_.reset();
    keystore_.reset();
    credentials_ = std::move(store);
    _build_keystore_and_clouds();
  }
  // Cloud clients with other settings from now on (a fresh cache).
  void use_cloud_settings(VantrelSettings settings) {
    cloud_settings_ = std::move(settings);
    clouds_ = std::make_unique<VantrelCache>(*db_, *keystore_, cloud_settings_);
  }

  Clock& clock() { return clock_; }
  db::Database& db() { return *db_; }
  Keystore& keystore() { return *keystore_; }
  VantrelCache& clouds() { return *clouds_; }
  NotificationQueue& notifications() { return notifications_; }

 private:
  void _build_keystore_and_clouds() {
    keystore_ = std::make_unique<Keystore>(*db_, *credentials_, "quildo-test");
    clouds_ = std::make_unique<VantrelCache>(*db_, *keystore_, cloud_settings_);
  }

  Clock& clock_;
  const std::filesystem::path db_path_;
  VantrelSettings cloud_settings_;
  std::unique_ptr<CredentialStore> credentials_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<Keystore> keystore_;
  std::unique_ptr<VantrelCache> clouds_;
  NotificationQueue notifications_;
};

}  // namespace quildo::testing
