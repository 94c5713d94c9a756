// SPDX-License-Identifier: Apache-2.0
#include "sim/cert_renewal.hpp"

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>

#include "core/text.hpp"
#include "sim/cloud_sim.hpp"

namespace quildo::sim {

// The route matches only this exact path, accepts any body, needs no token and does not stream its
// body; its handler captures this, so every matching request calls _answer on this object.
CertRenewal::CertRenewal(CloudSim& sim) : sim_(sim) {
  sim_.add_route({std::string(ROUTE_CERT), "GET", [](std::string_view path) { return path == CERT_RENEWAL_PATH; },
                  nullptr, /*needs_auth=*/false, /*streams_body=*/false, [this](Exchange& ex) { _answer(ex); }});
}

void CertRenewal::set_chain(std::string chain) {
  std::lock_guard guard(settings_mutex_);
  // The counter gives each chain its own name: the third call writes ".cert-renewal-3.pem" in the
  // storage folder, and files from earlier calls are left in place.
  std::filesystem::path file = sim_.storage_dir() / (".cert-renewal-" + std::to_string(++chains_) + ".pem");
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << chain;
  out.close();
  // Checking the stream after close also catches errors that only show when the buffer is flushed;
  // on failure chain_file_ and digest_ keep the previous chain.
  if (!out) throw SimError("cannot write " + file.string());
  chain_file_ = std::move(file);
  digest_ = md5_hex(chain);
}

void CertRenewal::set_etag_form(EtagForm form) {
  std::lock_guard guard(settings_mutex_);
  etag_form_ = form;
}

void CertRenewal::set_last_modified(std::optional<std::string> value) {
  std::lock_guard guard(settings_mutex_);
  last_modified_ = std::move(value);
}

std::string CertRenewal::md5_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_md5(), nullptr) != 1) {
    throw SimError("MD5 is not available");
  }
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) append_hex(hex, digest[i]);
  return hex;
}

std::string CertRenewal::http_date(long long unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::array<char, 64> text{};
  std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text.data();
}

void CertRenewal::_answer(Exchange& ex) {
  std::optional<std::filesystem::path> file;
  std::string digest;
  EtagForm form = EtagForm::digest;
  std::optional<std::string> last_modified;
  {
    std::lock_guard guard(settings_mutex_);
    file = chain_file_;
    digest = digest_;
    form = etag_form_;
    last_modified = last_modified_;
  }
  if (!file) {
    ex.json(404, {{"error", "Not Found"}});
    return;
  }
  const std::string etag = "\"" + digest + "\"";
  // The comparison is exact, so a weak tag or a list of tags never matches; the 304 always carries
  // the strong digest ETag, whatever etag_form_ says.
  if (ex.req.get_header_value("If-None-Match") == etag) {
    ex.res.set_header("ETag", etag);
    ex.res.status = 304;
    return;
  }
  switch (form) {
    case EtagForm::digest:
      ex.res.set_header("ETag", etag);
      break;
    case EtagForm::weak:
      ex.res.set_header("ETag", "W/" + etag);
      break;
    case EtagForm::other:
      // The digest of fixed text never equals the chain's digest, so a client that echoes this tag
      // back is always sent the whole file.
      ex.res.set_header("ETag", "\"" + md5_hex("something else") + "\"");
      break;
    case EtagForm::none:
      break;
  }
  if (last_modified) ex.res.set_header("Last-Modified", *last_modified);
  ex.send_file(*file, "application/x-pem-file");
}

}  // namespace quildo::sim
