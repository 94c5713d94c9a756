// SPDX-License-Identifier: Apache-2.0
// Signatures: the simulator's side of domain statements. A cloud domain serves its own statement
// at "/rest/public/1.0/workgroup/signature?revision=<n>" (route ROUTE_SIGNATURE) and the
// configured server serves statements for every domain at "/quildo/signatures/<host>.<n>.json"
// (route ROUTE_SIGNATURE_FALLBACK); the simulator plays both. A statement is
// {"subject": {...}, "signature": <Base64 of the DER ECDSA signature>}, signed with a P-384 key
// (default: the development signing key of this build tree) over SHA-384 of the subject's compact
// JSON (members in order, no blanks, non-ASCII as lower-case \u escapes).
//
// For a host without a subject of its own, a route signs a default one on each request:
// {"url": "<host>:<simulator port>", "accessUrl": "", "expiration": <clock time + 1 day>}.
// Only revision 1 is served; any other revision answers 404.
//
// Switches (per route, until changed) make a route answer a bad signature, an expired statement,
// 404, 500 or a 302 to REDIRECT_TARGET. The simulator's faults (CloudSim::inject with the route
// names) still apply on top, for one-off answers such as a body that is not JSON.
//
// Ownership and threads: CloudSim owns one Signatures and installs its routes at construction.
// Every method may be called from any thread; one mutex guards the settings. The signing key is
// read on first use (SimError when it cannot be read).
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quildo::sim {

class CloudSim;
class Exchange;

inline constexpr std::string_view ROUTE_SIGNATURE = "signature";
inline constexpr std::string_view ROUTE_SIGNATURE_FALLBACK = "signature_fallback";
inline constexpr std::string_view SIGNATURE_PATH = "/rest/public/1.0/workgroup/signature";
inline constexpr std::string_view SIGNATURE_FALLBACK_PREFIX = "/quildo/signatures/";
// Where the redirect switch points (no route serves it).
inline constexpr std::string_view REDIRECT_TARGET = "/rest/public/1.0/workgroup/signature-moved";
// The only key revision the simulator has statements for.
inline constexpr int SIGNATURE_REVISION = 1;

enum class StatementSwitch {
  serve,          // a valid statement
  bad_signature,  // a statement whose signature does not match its subject
  expired,        // a statement signed with an expiration one hour in the past
  not_found,      // 404
  server_error,   // 500
  redirect,       // 302 to REDIRECT_TARGET
};

// The Base64 text of a DER ECDSA signature over SHA-384 of `bytes` with the P-384 private key in
// `key_file` (PEM, SEC1 or PKCS#8). Throws SimError.
std::string sign_statement_bytes(const std::filesystem::path& key_file, std::string_view bytes);

// The compact JSON text that a statement's signature covers.
std::string statement_bytes(const nlohmann::ordered_json& subject);

class Signatures {
 public:
  explicit Signatures(CloudSim& sim);
  Signatures(const Signatures&) = delete;
  Signatures& operator=(const Signatures&) = delete;

  // Adds the two routes to the simulator's route table.
  void install();

  // The signing key (default: the build tree's development signing key).
  void set_key_file(std::filesystem::path key_file);
  // The subject signed for `host` (lower-case host name, no port), members in this order.
  void set_subject(std::string host, nlohmann::ordered_json subject);
  // Serves `body` exactly as given for `host` (a statement signed elsewhere, or any text).
  void set_document(std::string host, std::string body);
  // Back to the default subject for `host`.
  void clear_host(const std::string& host);
  // How a route (ROUTE_SIGNATURE or ROUTE_SIGNATURE_FALLBACK) answers from now on.
  void set_switch(std::string_view route, StatementSwitch value);

  // The statement a route would serve for `host` under `value` (serve, bad_signature, expired).
  nlohmann::ordered_json statement(const std::string& host, StatementSwitch value = StatementSwitch::serve) const;

 private:
  void _answer(Exchange& ex, std::string_view route, const std::string& host, const std::string& revision);
  nlohmann::ordered_json _subject_for(const std::string& host) const;

  CloudSim& sim_;
  mutable std::mutex settings_mutex_;  // guards the four fields below
  std::filesystem::path key_file_;
  std::map<std::string, nlohmann::ordered_json> subjects_;
  std::map<std::string, std::string> documents_;
  std::map<std::string, StatementSwitch, std::less<>> switches_;
};

}  // namespace quildo::sim
