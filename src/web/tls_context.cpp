// SPDX-License-Identifier: Apache-2.0
#include "web/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <array>
#include <string>

#include "web/server.hpp"

namespace quildo {

namespace {

// Text of the last OpenSSL errors of this thread.
std::string openssl_errors() {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    if (!out.empty()) out += "; ";
    out += buf.data();
  }
  return out.empty() ? std::string("unknown TLS error") : out;
}

void load_chain_file(SSL_CTX* ctx, const std::string& chain) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(chain.c_str(), "r"), &BIO_free);
  if (!bio) throw ServerError("cannot open the certificate chain " + chain + ": " + openssl_errors());
  int added = 0;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add_extra_chain_cert(ctx, x) != 1) {  // takes ownership on success
      X509_free(x);
      throw ServerError("cannot use the certificate chain " + chain + ": " + openssl_errors());
    }
    ++added;
  }
  ERR_clear_error();  // the end of the file reads as an error
  if (added == 0) throw ServerError("the certificate chain " + chain + " holds no certificate");
}

// A browser keeps a ticket for this long; after it a full handshake is made again.
constexpr long TICKET_LIFETIME_SECONDS = 2 * 60 * 60;
// The server's session cache, for clients that resume by session id instead of a ticket.
constexpr long SESSION_CACHE_ENTRIES = 1024;

void allow_resumption(SSL_CTX* ctx) {
  static constexpr unsigned char SESSION_CONTEXT[] = "quildo";
  SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(ctx, SESSION_CACHE_ENTRIES);
  SSL_CTX_set_timeout(ctx, TICKET_LIFETIME_SECONDS);
  SSL_CTX_set_session_id_context(ctx, SESSION_CONTEXT, sizeof(SESSION_CONTEXT) - 1);
}

}  // namespace

std::unique_ptr<boost::asio::ssl::context> make_tls_context(const ServerConfig& config) {
  auto tls = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* ctx = tls->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // Idle kept-alive connections give their read and write buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  allow_resumption(ctx);
  const std::string cert = config.cert_path->string();
  const std::string key = config.key_path->string();
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
    throw ServerError("cannot load the certificate " + cert + ": " + openssl_errors());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw ServerError("cannot load the private key " + key + ": " + openssl_errors());
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    throw ServerError("the private key " + key + " does not match the certificate: " + openssl_errors());
  }
  if (config.chain_path) load_chain_file(ctx, config.chain_path->string());
  return tls;
}

}  // namespace quildo
