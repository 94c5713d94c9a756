// SPDX-License-Identifier: Apache-2.0
// Test helpers of the web service's trust checks (validator_test.cpp, cors_test.cpp): a running
// domain-signature plug-in over a fresh database, statements signed with the development key by
// the openssl command (independently of the code under test), and HTTPS calls to a test server.
//
// Every origin used with DomainTrust resolves on this machine (an IP address or "localhost"), and
// fetches go to a closed loopback port, so no test reaches beyond loopback.
#pragma once

#include <botan/base64.h>

#include <ctime>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "build_config.hpp"
#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/json_writer.hpp"
#include "settings/config.hpp"
#include "state/db.hpp"
#include "state/signature.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"
#include "web/response.hpp"
#include "web/server.hpp"

namespace quildo::testing {

// Origins of the tests: one with a stored statement, one without (its fetch is refused).
inline const std::string VERIFIED_ORIGIN = "https://localhost:4443";
inline const std::string UNVERIFIED_ORIGIN = "https://127.0.0.1:4443";

inline const std::string DEFAULT_ERROR_BODY =
    R"({"status": "failure", "errors": [{"code": "UNKNOWN_ERROR", "msg": "Encountered an unexpected error which prevented fulfilling the request"}]})";

// Base64 of the DER ECDSA signature over SHA-384 of the subject's signed bytes, made by openssl.
inline std::string sign_subject(const nlohmann::ordered_json& subject) {
  TempDir dir;
  write_file(dir / "subject", signed_subject_bytes(subject));
  const int rc = run_command({"/usr/bin/env", "openssl", "dgst", "-sha384", "-sign", dev_signing_key().string(), "-out",
                              (dir / "signature").string(), (dir / "subject").string()});
  if (rc != 0) throw std::runtime_error("openssl dgst -sign failed with " + std::to_string(rc));
  const std::string der = read_file(dir / "signature");
  return Botan::base64_encode(reinterpret_cast<const std::uint8_t*>(der.data()), der.size());
}

// A subject naming `host` under "url", valid for an hour.
inline nlohmann::ordered_json subject_for(const std::string& host) {
  return {{"url", host}, {"accessUrl", ""}, {"expiration", static_cast<long long>(std::time(nullptr)) + 3600}};
}

// The domain-signature plug-in of a test, subscribed to a bus of its own, over a database in a
// temporary folder; plugin() is what start-up would hand the cross-origin hook and the validators.
class DomainTrust {
 public:
  DomainTrust() {
    db_.create();
    DomainSignatureOptions options;
    options.primary_port = 1;  // nothing listens there: every fetch is refused at once
    options.transport.ca_file = dev_root_ca();
    plugin_ = std::make_unique<DomainSignature>(bus_, db_, system_clock(), config_, "127.0.0.1:1", options);
    plugin_->subscribe();
  }
  ~DomainTrust() { plugin_.reset(); }
  DomainTrust(const DomainTrust&) = delete;
  DomainTrust& operator=(const DomainTrust&) = delete;

  DomainSignature& plugin() { return *plugin_; }

  // Stores a verified statement for `origin` naming `host` ("localhost:4443").
  void trust(const std::string& origin, const std::string& host) {
    const nlohmann::ordered_json subject = subject_for(host);
    db_.add_domain(VANTREL_PUBLIC_KEY_REVISION, sign_subject(subject), to_json_text(subject), origin);
  }

 private:
  TempDir dir_;
  db::Database db_{dir_ / "vantrel_edit.db"};
  LocalConfig config_ = default_local_config();
  Bus bus_;
  std::unique_ptr<DomainSignature> plugin_;
};

inline ServerConfig test_tls_config() {
  ServerConfig config = get_server_config(dev_provisioned_dir() / "cert.txt", dev_provisioned_dir() / "pkey.txt");
  config.port = 0;
  return config;
}

// The "tamper" tool of start-up (the "Server" header on every answer).
inline ToolSpec tamper_spec() {
  return ToolSpec{"tamper", ToolPoint::before_finalize, 50, [](Exchange& e) { tamper_response(e.response()); }};
}

// An HTTPS call to a test server under the local host name, verified against the development CA.
inline HttpAnswer call(int port, const std::string& method, const std::string& target,
                       std::map<std::string, std::string> headers = {},
                       const std::optional<std::string>& body = std::nullopt) {
  HttpCall c;
  c.method = method;
  c.url = "https://" + std::string(build::LOCAL_HOSTNAME) + ":" + std::to_string(port) + target;
  c.resolve = {std::string(build::LOCAL_HOSTNAME) + ":" + std::to_string(port) + ":127.0.0.1"};
  c.ca_file = dev_root_ca();
  c.headers = std::move(headers);
  c.body = body;
  c.timeout = 30;
  return http_request(c);
}

}  // namespace quildo::testing
