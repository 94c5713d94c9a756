// SPDX-License-Identifier: Apache-2.0
#include "state/cert.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/log.hpp"
#include "core/util.hpp"
#include "settings/config.hpp"
#include "settings/folders.hpp"
#include "state/db.hpp"
#include "support/test_support.hpp"

namespace quildo {
namespace {

using quildo::testing::dev_provisioned_dir;
using quildo::testing::read_file;
using quildo::testing::ScopedEnv;
using quildo::testing::TempDir;
using quildo::testing::write_file;

class CertProvisioning : public ::testing::Test {
 public:
  void SetUp() override {
    log::init(log_dir_.path(), log::LEVEL_DEBUG, /*capture_stderr=*/false);
    db_.emplace(get_db_path());
    db_->create();
  }
  void TearDown() override {
    db_.reset();
    log::shutdown();
  }

  db::Database& db() { return *db_; }

  std::filesystem::path config_dir() const { return home_.path() / "VantrelQuildo"; }
  std::filesystem::path cert_path() const { return config_dir() / "cert.txt"; }
  std::filesystem::path key_path() const { return config_dir() / "pkey.txt"; }
  static std::string md5(const std::filesystem::path& p) { return get_checksum(p, "MD5"); }
  static ino_t inode(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // Runs SQL on the database file through a connection of its own.
  void sql(const std::string& statement) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((config_dir() / "vantrel_edit.db").c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> conn(raw, &sqlite3_close_v2);
    ASSERT_EQ(sqlite3_exec(conn.get(), statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << statement;
  }

  TempDir home_;
  TempDir log_dir_;
  ScopedEnv env_home_{"HOME", home_.path().string()};
  std::optional<db::Database> db_;
  const std::string initial_cert_ = read_file(dev_provisioned_dir() / "cert.txt");
  const std::string initial_key_ = read_file(dev_provisioned_dir() / "pkey.txt");
};

TEST_F(CertProvisioning, FirstStartWritesBothFilesAndRecordsTheirDigests) {
  EXPECT_TRUE(Certificate::check_upgrade(db(), cert_path(), "cert.txt"));
  Certificate::upgrade(db(), get_ssl_cert_and_key(load_local_config().ssl));

  EXPECT_EQ(read_file(cert_path()), initial_cert_);
  EXPECT_EQ(read_file(key_path()), initial_key_);
  EXPECT_NE(initial_key_.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
  const std::string cert_md5 = md5(dev_provisioned_dir() / "cert.txt");
  ASSERT_EQ(cert_md5.size(), 32u);
  EXPECT_EQ(db().get_object("cert.txt"), cert_md5);
  EXPECT_EQ(db().get_object("pkey.txt"), md5(dev_provisioned_dir() / "pkey.txt"));
  EXPECT_FALSE(Certificate::check_upgrade(db(), cert_path(), "cert.txt"));
  EXPECT_FALSE(Certificate::check_upgrade(db(), key_path(), "pkey.txt"));

  // The private key is readable by its owner only; nothing is left beside the files.
  EXPECT_EQ(std::filesystem::status(key_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(std::filesystem::exists(config_dir() / "pkey.txt.new"));
  EXPECT_FALSE(std::filesystem::exists(config_dir() / "cert.txt.new"));
}

TEST_F(CertProvisioning, NextStartRewritesOnlyWhatNoLongerMatchesItsRecord) {
  const std::string renewed = "-----BEGIN CERTIFICATE-----\nrenewed\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::function<void(CertProvisioning&)> change;
    bool cert_rewritten;
    bool key_rewritten;
    std::string expected_cert;
  };
  const Case cases[] = {
      {"nothing changed", [](CertProvisioning&) {}, false, false, initial_cert_},
      {"user edited the key", [](CertProvisioning& t) { write_file(t.key_path(), "edited"); }, false, true,
       initial_cert_},
      {"user emptied the certificate", [](CertProvisioning& t) { write_file(t.cert_path(), ""); }, true, false,
       initial_cert_},
      {"key file deleted", [](CertProvisioning& t) { std::filesystem::remove(t.key_path()); }, false, true,
       initial_cert_},
      {"certificate renewed by this version",
       [&renewed](CertProvisioning& t) {
         write_file(t.cert_path(), renewed);
         t.db().set_object("cert.txt", md5(t.cert_path()));
       },
       false, false, renewed},
      {"certificate renewed, then the program upgraded",
       [&renewed](CertProvisioning& t) {
         write_file(t.cert_path(), renewed);
         t.db().set_object("cert.txt", md5(t.cert_path()));
         // The records now belong to the version before; start-up of the new one deletes them.
         t.sql("UPDATE objects SET version = '2.4.11'");
         t.db().delete_objects();
       },
       true, true, initial_cert_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(cert_path());
    std::filesystem::remove(key_path());
    sql("DELETE FROM objects");
    Certificate::upgrade(db(), get_ssl_cert_and_key(load_local_config().ssl));
    c.change(*this);
    const ino_t cert_before = inode(cert_path());
    const ino_t key_before = inode(key_path());

    Certificate::upgrade(db(), get_ssl_cert_and_key(load_local_config().ssl));

    EXPECT_EQ(inode(cert_path()) != cert_before, c.cert_rewritten);
    EXPECT_EQ(inode(key_path()) != key_before, c.key_rewritten);
    EXPECT_EQ(read_file(cert_path()), c.expected_cert);
    EXPECT_EQ(read_file(key_path()), initial_key_);
    EXPECT_EQ(db().get_object("cert.txt"), md5(cert_path()));
    EXPECT_EQ(db().get_object("pkey.txt"), md5(key_path()));
  }
}

TEST_F(CertProvisioning, NothingHappensWithSslOff) {
  std::filesystem::create_directories(config_dir());
  write_file(config_dir() / "config.txt", "ssl = false\n");
  Certificate::upgrade(db(), get_ssl_cert_and_key(load_local_config().ssl));
  EXPECT_FALSE(std::filesystem::exists(cert_path()));
  EXPECT_FALSE(std::filesystem::exists(key_path()));
  EXPECT_EQ(db().get_object("cert.txt"), std::nullopt);
}

TEST_F(CertProvisioning, MaterialIsWrittenWithUnixLineEnds) {
  TempDir material;
  write_file(material / "cert.txt", "-----BEGIN CERTIFICATE-----\r\nAAAA\r\n-----END CERTIFICATE-----\r\n");
  write_file(material / "pkey.txt", "-----BEGIN RSA PRIVATE KEY-----\r\nBBBB\r\n-----END RSA PRIVATE KEY-----\r\n");
  std::filesystem::create_directories(config_dir());
  Certificate::upgrade(db(), cert_path(), key_path(), material.path());
  EXPECT_EQ(read_file(cert_path()), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(read_file(key_path()), "-----BEGIN RSA PRIVATE KEY-----\nBBBB\n-----END RSA PRIVATE KEY-----\n");
  EXPECT_EQ(db().get_object("cert.txt"), md5(cert_path()));
}

TEST_F(CertProvisioning, MissingMaterialFailsAndLeavesFilesAndRecordsAlone) {
  TempDir material;
  write_file(material / "pkey.txt", initial_key_);  // the chain is missing
  std::filesystem::create_directories(config_dir());
  write_file(cert_path(), "foreign");
  EXPECT_THROW(Certificate::upgrade(db(), cert_path(), key_path(), material.path()), CertError);
  EXPECT_EQ(read_file(key_path()), initial_key_);  // the key came first and is in place
  EXPECT_EQ(read_file(cert_path()), "foreign");
  EXPECT_EQ(db().get_object("cert.txt"), std::nullopt);

  write_file(material / "cert.txt", "");
  EXPECT_THROW(Certificate::upgrade(db(), cert_path(), key_path(), material.path()), CertError);
  EXPECT_EQ(read_file(cert_path()), "foreign");
}

TEST_F(CertProvisioning, UnwritableTargetFailsWithoutARecord) {
  TempDir material;
  write_file(material / "pkey.txt", initial_key_);
  write_file(material / "cert.txt", initial_cert_);
  const std::filesystem::path missing_folder = home_.path() / "no-such-folder";
  EXPECT_THROW(Certificate::upgrade(db(), missing_folder / "cert.txt", missing_folder / "pkey.txt", material.path()),
               CertError);
  EXPECT_EQ(db().get_object("pkey.txt"), std::nullopt);
}

}  // namespace
}  // namespace quildo
