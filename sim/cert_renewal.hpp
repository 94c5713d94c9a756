// SPDX-License-Identifier: Apache-2.0
// CertRenewal: the configured server's certificate renewal endpoint, GET "/quildo/2.X/cert"
// (route ROUTE_CERT, no authorisation). It serves the chain it was given as a file (so the
// simulator's cut fault can break it off mid-body) with "ETag" (the chain's MD5 between double
// quotes, or another form, see EtagForm) and "Last-Modified"; a request whose "If-None-Match"
// equals the chain's ETag gets 304. Without a chain the route answers 404. Other answers (410,
// 503, an HTML page) come from the simulator's faults: CloudSim::inject(ROUTE_CERT, ...).
//
// Ownership and threads: built over a CloudSim, which must outlive it, it adds its route at
// construction. All methods may be called from any thread; one mutex guards the settings.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quildo::sim {

class CloudSim;
class Exchange;

inline constexpr std::string_view ROUTE_CERT = "cert";
inline constexpr std::string_view CERT_RENEWAL_PATH = "/quildo/2.X/cert";

enum class EtagForm {
  digest,  // "<md5>"
  weak,    // W/"<md5>"
  other,   // the digest of something else
  none,    // no ETag header
};

class CertRenewal {
 public:
  explicit CertRenewal(CloudSim& sim);
  CertRenewal(const CertRenewal&) = delete;
  CertRenewal& operator=(const CertRenewal&) = delete;

  // The chain served from now on (any text: the route does not judge it).
  void set_chain(std::string chain);
  void set_etag_form(EtagForm form);
  // The "Last-Modified" value (an HTTP date or any text); nullopt: no header.
  void set_last_modified(std::optional<std::string> value);

  // Lower-case hex MD5 of `bytes`.
  static std::string md5_hex(std::string_view bytes);
  // "Wed, 21 Oct 2015 07:28:00 GMT" for Unix seconds.
  static std::string http_date(long long unix_seconds);

 private:
  void _answer(Exchange& ex);

  CloudSim& sim_;
  mutable std::mutex settings_mutex_;  // guards the fields below
  // Each chain gets a file of its own in the simulator's storage folder, so an answer being sent
  // keeps its bytes while a test sets the next chain.
  std::optional<std::filesystem::path> chain_file_;
  int chains_ = 0;
  std::string digest_;  // of the chain served
  EtagForm etag_form_ = EtagForm::digest;
  std::optional<std::string> last_modified_;
};

}  // namespace quildo::sim
