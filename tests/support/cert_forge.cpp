// SPDX-License-Identifier: Apache-2.0
#include "support/cert_forge.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "support/test_support.hpp"

namespace quildo::testing {
namespace {

// Routes each OpenSSL handle to its own free function through unique_ptr, so every key, BIO and
// certificate is released on every path, including when check throws halfway through forge_leaf.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

// Clears the thread's OpenSSL error queue before throwing, so the errors of a failed call are not
// left behind for later OpenSSL calls.
void check(bool ok, const char* what) {
  if (!ok) {
    ERR_clear_error();
    throw std::runtime_error(std::string("cert_forge: ") + what);
  }
}

KeyPtr read_key(const std::string& pem) {
  // The memory BIO reads the caller's string in place and is freed before returning. No passphrase
  // callback is given, so an encrypted key gets no password.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "cannot read the key");
  return key;
}

X509Ptr read_cert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "cannot read the certificate");
  return cert;
}

// The context hands the extension parser the issuer and the subject certificate. "nodb" means no
// configuration database, so values cannot refer to config sections.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "cannot make an extension");
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  check(added, "cannot add an extension");
}

std::string to_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "cannot write the certificate");
  char* data = nullptr;
  // The pointer is into the BIO's own buffer, so the bytes are copied into the string before the
  // BIO is freed.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::string dev_intermediate_pem() { return read_file(dev_dir() / "intermediate.pem"); }

std::string forge_leaf(const std::string& key_pem, const LeafFields& leaf) {
  KeyPtr subject_key = read_key(key_pem);
  KeyPtr issuer_key = read_key(read_file(dev_dir() / "intermediate.key"));
  X509Ptr issuer = read_cert(dev_intermediate_pem());

  X509Ptr cert(X509_new());
  check(cert != nullptr, "out of memory");
  // Version value 2 means X.509 v3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), leaf.serial);
  check(ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(leaf.not_before)) != nullptr,
        "bad notBefore");
  check(ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(leaf.not_after)) != nullptr, "bad notAfter");
  X509_set_pubkey(cert.get(), subject_key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The serial goes into the subject, so leaves with different serials get different names; serial
  // 7 gives "renewed leaf 7".
  const std::string cn = "renewed leaf " + std::to_string(leaf.serial);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer.get()));
  add_extension(cert.get(), issuer.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), issuer.get(), NID_ext_key_usage, "serverAuth");
  if (!leaf.names.empty()) {
    std::string san;
    for (const std::string& n : leaf.names) san += (san.empty() ? "" : ",") + n;
    add_extension(cert.get(), issuer.get(), NID_subject_alt_name, san);
  }
  // Signing comes last because it covers every field set above. X509_sign answers the signature's
  // size, which is 0 or less on failure.
  check(X509_sign(cert.get(), issuer_key.get(), EVP_sha256()) > 0, "cannot sign");
  return to_pem(cert.get());
}

std::string new_rsa_key_pem(int bits) {
  KeyPtr key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
  check(key != nullptr, "cannot make an RSA key");
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The traditional writer emits the unencrypted PKCS#1 RSA form rather than PKCS#8.
  check(PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "cannot write the key");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace quildo::testing
