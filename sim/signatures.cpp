// SPDX-License-Identifier: Apache-2.0
#include "sim/signatures.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <vector>

#include "build_config.hpp"
#include "core/text.hpp"
#include "sim/cloud_sim.hpp"

namespace quildo::sim {
namespace {

constexpr double ONE_DAY = 86400;
constexpr double ONE_HOUR = 3600;

// EVP_EncodeBlock writes 4 characters per 3 bytes (padding included) plus a NUL. For a 72-byte
// signature the buffer is 97 bytes, and resizing to the returned 96 drops the NUL.
std::string base64(const std::vector<unsigned char>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string statement_bytes(const nlohmann::ordered_json& subject) { return subject.dump(-1, ' ', true); }

std::string sign_statement_bytes(const std::filesystem::path& key_file, std::string_view bytes) {
  // The key file is opened and parsed on every signature, so a new key file takes effect with the
  // next statement.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(key_file.c_str(), "r"), &BIO_free);
  if (!bio) throw SimError("cannot read the signing key " + key_file.string());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  if (!key) throw SimError("not a private key: " + key_file.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // First sizing call: with a null buffer, EVP_DigestSign reports the maximum signature length.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha384(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, data, bytes.size()) != 1) {
    throw SimError("cannot sign with " + key_file.string());
  }
  std::vector<unsigned char> signature(length);
  // The second call signs. A DER ECDSA signature can be shorter than the maximum, so length
  // shrinks and the vector is cut to it.
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, data, bytes.size()) != 1) {
    throw SimError("cannot sign with " + key_file.string());
  }
  signature.resize(length);
  return base64(signature);
}

Signatures::Signatures(CloudSim& sim)
    : sim_(sim), key_file_(std::filesystem::path(build::DEV_DIR) / "signing-private.pem") {}

void Signatures::install() {
  // The host comes from the request's Host header through netloc_host, and the revision from the
  // "revision" query parameter.
  sim_.add_route({std::string(ROUTE_SIGNATURE), "GET", [](std::string_view path) { return path == SIGNATURE_PATH; },
                  nullptr, false, false,
                  [this](Exchange& ex) {
                    _answer(ex, ROUTE_SIGNATURE, netloc_host(ex.req.get_header_value("Host")),
                            ex.req.get_param_value("revision"));
                  }});
  sim_.add_route({std::string(ROUTE_SIGNATURE_FALLBACK), "GET",
                  [](std::string_view path) {
                    // For example, "/quildo/signatures/cloud.example.1.json" matches. A deeper
                    // path or one without the .json suffix does not.
                    return path.size() > SIGNATURE_FALLBACK_PREFIX.size() + 5 &&
                           path.substr(0, SIGNATURE_FALLBACK_PREFIX.size()) == SIGNATURE_FALLBACK_PREFIX &&
                           path.substr(path.size() - 5) == ".json" &&
                           path.find('/', SIGNATURE_FALLBACK_PREFIX.size()) == std::string_view::npos;
                  },
                  nullptr, false, false,
                  [this](Exchange& ex) {
                    // "<host>.<revision>.json"
                    std::string name = ex.req.path.substr(SIGNATURE_FALLBACK_PREFIX.size());
                    name.resize(name.size() - 5);
                    // rfind splits at the last dot, so "cloud.example.1" gives host
                    // "cloud.example" and revision "1"; a name without a dot gets 404.
                    const std::size_t dot = name.rfind('.');
                    if (dot == std::string::npos) {
                      ex.json(404, {{"error", "Not Found"}});
                      return;
                    }
                    // The host is lower-cased to match the lower-case keys of subjects_ and
                    // documents_.
                    _answer(ex, ROUTE_SIGNATURE_FALLBACK, ascii_lower(name.substr(0, dot)), name.substr(dot + 1));
                  }});
}

void Signatures::set_key_file(std::filesystem::path key_file) {
  std::lock_guard lock(settings_mutex_);
  key_file_ = std::move(key_file);
}

// A host has either a subject or a document, never both: setting one erases the other.
void Signatures::set_subject(std::string host, nlohmann::ordered_json subject) {
  std::lock_guard lock(settings_mutex_);
  documents_.erase(host);
  subjects_[std::move(host)] = std::move(subject);
}

void Signatures::set_document(std::string host, std::string body) {
  std::lock_guard lock(settings_mutex_);
  subjects_.erase(host);
  documents_[std::move(host)] = std::move(body);
}

void Signatures::clear_host(const std::string& host) {
  std::lock_guard lock(settings_mutex_);
  subjects_.erase(host);
  documents_.erase(host);
}

void Signatures::set_switch(std::string_view route, StatementSwitch value) {
  std::lock_guard lock(settings_mutex_);
  switches_[std::string(route)] = value;
}

nlohmann::ordered_json Signatures::_subject_for(const std::string& host) const {
  std::lock_guard lock(settings_mutex_);
  if (auto it = subjects_.find(host); it != subjects_.end()) return it->second;
  // With clock time 1000.5, this gives "expiration": floor(87400.5) = 87400.
  return {{"url", host + ":" + std::to_string(sim_.port())},
          {"accessUrl", ""},
          {"expiration", static_cast<long long>(std::floor(sim_.clock().time() + ONE_DAY))}};
}

nlohmann::ordered_json Signatures::statement(const std::string& host, StatementSwitch value) const {
  nlohmann::ordered_json subject = _subject_for(host);
  if (value == StatementSwitch::expired) {
    // With clock time 10000.5, the expiration becomes floor(6400.5) = 6400, an hour in the past.
    subject["expiration"] = static_cast<long long>(std::floor(sim_.clock().time() - ONE_HOUR));
  }
  std::string bytes = statement_bytes(subject);
  // A signature over other bytes: well-formed, but not this subject's.
  if (value == StatementSwitch::bad_signature) bytes += " ";
  // The key path is copied under the lock, so the signing below, which reads the file, does not
  // hold the mutex.
  std::filesystem::path key_file;
  {
    std::lock_guard lock(settings_mutex_);
    key_file = key_file_;
  }
  return {{"subject", subject}, {"signature", sign_statement_bytes(key_file, bytes)}};
}

void Signatures::_answer(Exchange& ex, std::string_view route, const std::string& host, const std::string& revision) {
  // The route's switch and the host's document are read under one lock, so they come from the same
  // moment.
  StatementSwitch value = StatementSwitch::serve;
  std::optional<std::string> document;
  {
    std::lock_guard lock(settings_mutex_);
    if (auto it = switches_.find(route); it != switches_.end()) value = it->second;
    if (auto it = documents_.find(host); it != documents_.end()) document = it->second;
  }
  // Error switches answer before the revision and host checks, so they apply to any request the
  // route matched.
  switch (value) {
    case StatementSwitch::not_found:
      ex.json(404, {{"error", "Not Found"}});
      return;
    case StatementSwitch::server_error:
      ex.json(500, {{"error", "Internal Server Error"}});
      return;
    case StatementSwitch::redirect:
      ex.res.set_header("Location", std::string(REDIRECT_TARGET));
      ex.json(302, {{"error", "Found"}});
      return;
    default:
      break;
  }
  // The revision is compared as text, so "01" or a missing parameter gets 404.
  if (revision != std::to_string(SIGNATURE_REVISION) || host.empty()) {
    ex.json(404, {{"error", "Not Found"}});
    return;
  }
  // A stored document is served only under serve. With bad_signature or expired, statement() signs
  // the host's default subject, since set_document erased any subject.
  if (document && value == StatementSwitch::serve) {
    ex.text(200, *document, "application/json");
    return;
  }
  ex.json(200, statement(host, value));
}

}  // namespace quildo::sim
