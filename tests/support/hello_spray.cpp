// SPDX-License-Identifier: Apache-2.0
#include "support/hello_spray.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace quildo::testing {

// Runs a client handshake against memory buffers: with no server data to read, SSL_do_handshake
// stops after writing the ClientHello into `out`, whose bytes are returned.
std::string canned_client_hello(const std::string& host) {
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(ctx.get()), SSL_free);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);  // owned by the SSL from here on
  SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  SSL_set_connect_state(ssl.get());
  SSL_do_handshake(ssl.get());  // stops for the server's answer
  ERR_clear_error();
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

HelloSpray::HelloSpray(int port, const std::string& host, int per_second, std::chrono::milliseconds duration) {
  const std::string hello = canned_client_hello(host);
  // Connections in total: 200 a second for 1500 ms gives 300.
  const long count = static_cast<long>(per_second) * duration.count() / 1000;
  thread_ = std::thread([this, hello, port, per_second, count] {
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
      // Each connection is scheduled from t0, connection i at i/per_second seconds, so slow
      // connects do not push later ones back.
      std::this_thread::sleep_until(t0 + std::chrono::microseconds(i * 1000000 / per_second));
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
          ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size())) {
        // Counted only when the whole hello was sent.
        ++sent_;
      }
      if (fd >= 0) ::close(fd);
    }
    running_ = false;
  });
}

HelloSpray::~HelloSpray() { thread_.join(); }

}  // namespace quildo::testing
