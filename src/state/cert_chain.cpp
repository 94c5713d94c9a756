// SPDX-License-Identifier: Apache-2.0
#include "state/cert_chain.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <vector>

#include "core/text.hpp"
#include "state/cert.hpp"

namespace quildo {
namespace {

constexpr std::string_view BEGIN_LINE = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view END_LINE = "-----END CERTIFICATE-----";

// Deleters for unique_ptr, so each OpenSSL object is freed on every throw path below.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Each PEM block of the text, BEGIN and END lines included; CertError for anything else.
std::vector<std::string> certificate_blocks(std::string_view pem) {
  // Scans line by line: outside a block only blank lines and the BEGIN line may appear; inside one
  // every line is kept, trimmed, until the END line closes it. For example "\n" + BEGIN +
  // "\nAAA\n" + END + "\n" gives one block of three lines, each ending in "\n".
  std::vector<std::string> blocks;
  std::string current;
  bool inside = false;
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < pem.size()) {
    std::size_t end = pem.find('\n', pos);
    std::string_view line = pem.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? pem.size() : end + 1;
    ++line_no;
    // Lines ending in "\r\n" are taken like "\n" lines.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view text = trim(line);
    if (!inside) {
      if (text.empty()) continue;
      if (text != BEGIN_LINE) {
        throw CertError("line " + std::to_string(line_no) + " is not part of a PEM certificate");
      }
      // Checked when a new BEGIN line appears: with eight blocks already held, a ninth throws
      // before it is read.
      if (blocks.size() == MAX_CHAIN_CERTIFICATES) {
        throw CertError("more than " + std::to_string(MAX_CHAIN_CERTIFICATES) + " certificates");
      }
      inside = true;
      current.assign(BEGIN_LINE).append("\n");
      continue;
    }
    // Rebuilt from the trimmed text, so indentation or trailing spaces inside a block never reach
    // the parser.
    current.append(text).append("\n");
    if (text == END_LINE) {
      blocks.push_back(std::move(current));
      current.clear();
      inside = false;
    }
  }
  // A BEGIN line without its END line, such as a body cut in the middle of a certificate, fails
  // here.
  if (inside) throw CertError("the last certificate is not complete");
  if (blocks.empty()) throw CertError("no PEM certificate");
  return blocks;
}

X509Ptr parse_certificate(const std::string& block, std::size_t index) {
  BioPtr bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
  if (!bio) throw CertError("out of memory reading the chain");
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  // Clears this thread's OpenSSL error queue whatever the outcome, so a failed parse leaves no
  // stale error behind for later OpenSSL calls.
  ERR_clear_error();
  if (!cert) throw CertError("certificate " + std::to_string(index + 1) + " does not parse");
  return cert;
}

KeyPtr read_private_key(const std::filesystem::path& key_path) {
  BioPtr bio(BIO_new_file(key_path.string().c_str(), "r"));
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  if (!key) throw CertError("cannot read the private key " + key_path.string());
  return key;
}

}  // namespace

void check_chain(std::string_view pem, const ChainRequirements& requirements) {
  const std::vector<std::string> blocks = certificate_blocks(pem);
  std::vector<X509Ptr> chain;
  for (std::size_t i = 0; i < blocks.size(); ++i) chain.push_back(parse_certificate(blocks[i], i));

  // Each certificate is checked against the one right after it: the issuer's name must match and
  // the signature must verify with that issuer's public key. A chain of one certificate skips this
  // loop.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    X509* subject = chain[i].get();
    X509* issuer = chain[i + 1].get();
    EVP_PKEY* issuer_key = X509_get0_pubkey(issuer);
    const bool signed_by_next = X509_check_issued(issuer, subject) == X509_V_OK && issuer_key != nullptr &&
                                X509_verify(subject, issuer_key) == 1;
    ERR_clear_error();
    if (!signed_by_next) {
      throw CertError("certificate " + std::to_string(i + 1) + " is not issued by the certificate after it");
    }
  }

  X509* leaf = chain.front().get();
  // Read only after the chain's own form has passed, so a malformed body fails without opening the
  // key file.
  const KeyPtr key = read_private_key(requirements.key_path);
  const bool key_matches = X509_check_private_key(leaf, key.get()) == 1;
  ERR_clear_error();
  if (!key_matches) throw CertError("the certificate is not for our private key");

  // Fractions of a second in `now` are dropped.
  std::time_t now = static_cast<std::time_t>(requirements.now);
  // X509_cmp_time: -1 when the certificate's time is at or before `now`, 1 after, 0 unreadable.
  if (X509_cmp_time(X509_get0_notBefore(leaf), &now) != -1) throw CertError("the certificate is not valid yet");
  // A leaf whose notAfter equals `now` compares as -1 and is refused; it must end strictly after
  // `now`.
  if (X509_cmp_time(X509_get0_notAfter(leaf), &now) != 1) throw CertError("the certificate has expired");

  if (!requirements.host_name.empty()) {
    const std::string& name = requirements.host_name;
    // Flags 0 keep OpenSSL's default host matching against the names the leaf carries.
    const bool covers = X509_check_host(leaf, name.data(), name.size(), 0, nullptr) == 1;
    ERR_clear_error();
    if (!covers) throw CertError("the certificate is not for the host name " + name);
  }
}

}  // namespace quildo
