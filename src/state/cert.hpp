// The local TLS certificate: the chain ("cert.txt") and private key ("pkey.txt") in the
// configuration folder that the HTTPS server loads.
//
// At start-up, before the server starts, upgrade() puts the provisioned initial chain and key in
// place whenever a file is missing, unreadable, changed by someone else or written by another
// program version. Which is which is told by the MD5 of each file, recorded in the database's
// version-tagged `objects` cache under the file's name; start-up deletes the records of other
// versions first, so a new version always reinstalls its own material.
//
// The provisioned material is read from a folder given by the build (build::PROVISIONED_DIR);
// the program carries no key.
//
// `Certificate` is also the home of the weekly renewal task (a task handler of the process bus)
// that replaces "cert.txt" from the configured server; the provisioning functions are static and
// take the database that start-up opened, because they run before any task exists.
//
// Thread safety: upgrade() runs on the start-up thread before any task or server thread exists;
// check_upgrade() may be called from any thread (the database serialises its part).
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace quildo {

namespace db {
class Database;
}

// The provisioned material cannot be read, or a file cannot be written.
class CertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Certificate {
 public:
  // File names in the configuration folder; also the names of their MD5 records.
  static constexpr std::string_view CERT_FNAME = "cert.txt";
  static constexpr std::string_view PRIVATE_KEY_FNAME = "pkey.txt";

  // True when the file at `path` must be rewritten from the initial material: its MD5 cannot be
  // computed (missing or unreadable file) or differs from the record `name` (no record differs
  // from every checksum). Database errors propagate.
  static bool check_upgrade(db::Database& db, const std::filesystem::path& path, std::string_view name);

  // Start-up, with TLS on (`cert_and_key`: the certificate and key paths that start-up decided on,
  // as get_ssl_cert_and_key() gives them): provisions both files from provisioned_dir(), the key
  // first, then the chain. With TLS off (nullopt), does nothing.
  static void upgrade(db::Database& db,
                      const std::optional<std::pair<std::filesystem::path, std::filesystem::path>>& cert_and_key);
  // Provisions `key_path`, then `cert_path`, from "pkey.txt" and "cert.txt" in
  // `provisioned_dir`. Each file that check_upgrade() flags is replaced whole (written beside it,
  // then renamed over it; the key readable by the owner only) with "\n" line ends, and its MD5
  // is recorded. Throws CertError when the material cannot be read or is empty, or a file cannot
  // be written; the record of that file is then left as it was.
  static void upgrade(db::Database& db, const std::filesystem::path& cert_path, const std::filesystem::path& key_path,
                      const std::filesystem::path& provisioned_dir);

  // The folder of the initial material of this build.
  static std::filesystem::path provisioned_dir();
};

}  // namespace quildo
