// SPDX-License-Identifier: Apache-2.0
// The local TLS certificate: the chain ("cert.txt") and private key ("pkey.txt") in the
// configuration folder that the HTTPS server loads.
//
// At start-up, before the server starts, upgrade() puts the provisioned initial chain and key in
// place whenever a file is missing, unreadable, changed by someone else or written by another
// program version. Which is which is told by the MD5 of each file, recorded in the database's
// version-tagged `objects` cache under the file's name; start-up deletes the records of other
// versions first, so a new version always reinstalls its own material.
//
// The provisioned material is read from "../share/quildo/provisioned" beside the executable's
// folder, where the build tree and `cmake --install` put it; the program carries no key.
//
// `Certificate` is also the handler of the weekly renewal task "CERT": a conditional GET of
// "<server>/quildo/2.X/cert" with the MD5 record as ETag. A 200 body is taken only when it is a
// sound chain for our own key (cert_chain.hpp), valid now; it is written beside "cert.txt" and
// renamed over it once complete, then recorded, and the process bus is asked for a graceful
// restart, which makes the listener present the new chain on the next connection. Anything else
// leaves the chain, the record and the listener as they were. The provisioning functions are
// static and take the database that start-up opened, because they run before any task exists.
//
// Thread safety: upgrade() runs on the start-up thread before any task or server thread exists;
// check_upgrade() may be called from any thread (the database serialises its part). The renewal
// runs on the task's worker thread only; it alone writes "cert.txt" while the process runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/task.hpp"
#include "http_client/client.hpp"

namespace quildo {

class Clock;
namespace db {
class Database;
}

// The provisioned material cannot be read, or a file cannot be written.
class CertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server has nothing newer than the chain we hold (a 304 answer).
class CertNotModifiedError : public std::runtime_error {
 public:
  CertNotModifiedError() : std::runtime_error("cert is up-to-date") {}
};

// Where renewals come from and what a renewed chain must cover.
struct RenewalOptions {
  // The configured server: a host with an optional port; renewals come from "https://" + server.
  std::string server{};
  // Proxy and, in tests, the development CA.
  TransportOptions transport{};
  // The local host name that a renewed leaf must cover; empty: not checked.
  std::string host_name{};
};

class Certificate : public TaskHandler {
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

  // The most bytes a renewal answer may have: a chain of a few certificates is a few KiB.
  static constexpr std::uint64_t MAX_CHAIN_BYTES = 64 * 1024;
  // The body is written and hashed in pieces of this size.
  static constexpr std::size_t WRITE_CHUNK = 10240;
  static constexpr long CONNECT_TIMEOUT = 30;

  // The renewal task's handler. `cert_and_key`: the paths start-up decided on (nullopt with TLS
  // off: the task then ends at its first tick). `db` and `clock` (which tells "now" to the validity
  // check) must outlive the handler.
  Certificate(Bus& bus, db::Database& db, const Clock& clock,
              std::optional<std::pair<std::filesystem::path, std::filesystem::path>> cert_and_key,
              RenewalOptions options);

  // The "If-None-Match" value: the record between double quotes, or "\"\"" without one.
  std::string make_etag(std::string_view name) const;
  // "https://" + server + "/quildo/2.X/cert".
  std::string make_url() const;
  // One renewal request. Returns normally once a new chain is in place and recorded. Raises
  // CertNotModifiedError (304), TaskExit (410), TaskRetry (500 and above), HTTPError (any other
  // status), the RequestException types for transport failures, CertError for a body that is
  // not a sound chain or cannot be put in place. On any raise "cert.txt" and its record are
  // unchanged.
  void update(const std::filesystem::path& cert_path);

  // The scheduled check: update(), logged; a new chain ends with a graceful restart of the bus.
  // ConnectionError raises TaskRetry; TaskExit when TLS is off.
  void tick_active() override;
  // A check due during a network outage is retried on the retry schedule.
  void tick_passive() override;
  // True when the network comes back ("passive" to "active"), so a check missed during the
  // outage runs at once.
  bool transition(std::string_view state, std::string_view next_state) override;

 private:
  db::Database& db_;
  const Clock& clock_;
  const std::optional<std::filesystem::path> cert_path_;
  const std::optional<std::filesystem::path> key_path_;
  const RenewalOptions options_;
  const std::string base_url_;
  const std::optional<HTTPClient> http_client_;  // none with TLS off
};

}  // namespace quildo
