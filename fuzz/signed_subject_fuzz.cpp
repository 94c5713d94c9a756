// SPDX-License-Identifier: Apache-2.0
// A domain statement as the signature check reads it: the answer's JSON (refused past its
// nesting bound, as the HTTP client refuses it), the signed bytes of its subject, its host names,
// and the check itself. When the input's first byte says so, the subject is signed with the
// development signing key first, so that the checks after the signature are reached too.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.hpp"
#include "core/bus.hpp"
#include "core/clock.hpp"
#include "http_client/constants.hpp"
#include "http_client/json_nesting.hpp"
#include "settings/config.hpp"
#include "state/db.hpp"
#include "state/signature.hpp"

namespace {

using Json = nlohmann::ordered_json;

// The check and what it needs, for the whole run; the database file sits in a folder of this
// process that goes when the run ends.
struct Checker {
  std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "quildo-signature-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  quildo::Bus bus;
  quildo::db::Database db{folder / "quildo.db"};
  quildo::ManualClock clock;
  quildo::LocalConfig config = quildo::default_local_config();
  quildo::DomainSignature signature{bus, db, clock, config, config.server};
  ~Checker() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

// Base64 of the DER signature of `bytes` with the development signing key, made by OpenSSL.
std::string sign(std::string_view bytes) {
  const std::string key_file = std::string(quildo::build::DEV_DIR) + "/signing-private.pem";
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(key_file.c_str(), "r"), &BIO_free);
  if (!bio) std::abort();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t length = 0;
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha384(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, data, bytes.size()) != 1) {
    std::abort();
  }
  std::vector<unsigned char> der(length);
  if (EVP_DigestSign(ctx.get(), der.data(), &length, data, bytes.size()) != 1) std::abort();
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der.data(), static_cast<int>(length));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The signed bytes are printable ASCII, escapes in lower case, and read back to the subject.
void check_bytes(const Json& subject, const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x20 || c > 0x7e) std::abort();
    if (c == '\\' && i + 1 < bytes.size()) {
      if (bytes[i + 1] == 'u' && bytes.find_first_of("ABCDEF", i + 2) < i + 6) std::abort();
      ++i;  // an escaped character is never the start of another escape
    }
  }
  if (Json::parse(bytes) != subject) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Checker checker;
  if (size == 0) return 0;
  const bool signed_by_us = (data[0] & 1) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (quildo::json_nesting(text) > quildo::MAX_JSON_DEPTH) return 0;
  const Json document = Json::parse(text, nullptr, false);
  if (document.is_discarded()) return 0;

  const Json subject = document.is_object() && document.contains("subject") ? document["subject"] : document;
  const std::string bytes = quildo::signed_subject_bytes(subject);
  check_bytes(subject, bytes);
  (void)quildo::DomainSignature::iter_subject(subject);

  std::string signature;
  if (signed_by_us) {
    signature = sign(bytes);
  } else if (document.is_object() && document.contains("signature") && document["signature"].is_string()) {
    signature = document["signature"].get<std::string>();
  } else {
    signature = std::string(text.substr(0, 200));
  }
  try {
    const bool admitted =
        checker.signature.check_signature(signature, subject, static_cast<std::int64_t>(checker.clock.time()));
    (void)admitted;
  } catch (const quildo::DomainSignatureError&) {
  }
  return 0;
}
