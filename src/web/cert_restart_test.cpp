// SPDX-License-Identifier: Apache-2.0
// A renewed certificate reaches the listener without a restart of the process: the "CERT" task
// renews from the simulator, publishes graceful, the server supervisor restarts the real HTTPS
// listener, and the very next TLS connection is served the new chain, also for a client that
// offers a session it was given under the old chain.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "build_config.hpp"
#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/supervisor.hpp"
#include "core/task.hpp"
#include "settings/config.hpp"
#include "settings/folders.hpp"
#include "sim/cert_renewal.hpp"
#include "sim/cloud_sim.hpp"
#include "state/cert.hpp"
#include "state/db.hpp"
#include "support/cert_forge.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "web/server.hpp"

namespace quildo {
namespace {

using testing::read_file;

using SslCtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;
using SessionPtr = std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)>;

// What one TLS connection to the listener saw.
struct Handshake {
  std::string leaf_pem;  // the certificate the server presented
  bool resumed = false;
  SessionPtr session{nullptr, &SSL_SESSION_free};
};

// A TLS 1.2 client that trusts only the development root and checks the local host name (TLS 1.2
// hands the session over inside the handshake, so a later connection can offer it).
Handshake connect_to(int port, SSL_SESSION* offer = nullptr) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx.get(), testing::dev_root_ca().c_str(), nullptr) != 1) {
    throw std::runtime_error("cannot load the development root");
  }
  SslPtr ssl(SSL_new(ctx.get()), &SSL_free);
  SSL_set_tlsext_host_name(ssl.get(), build::LOCAL_HOSTNAME);
  SSL_set1_host(ssl.get(), build::LOCAL_HOSTNAME);
  if (offer != nullptr) SSL_set_session(ssl.get(), offer);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect");
  }
  SSL_set_fd(ssl.get(), fd);
  const int handshake = SSL_connect(ssl.get());
  Handshake seen;
  if (handshake == 1) {
    X509* peer = SSL_get0_peer_certificate(ssl.get());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), peer);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    seen.leaf_pem.assign(data, static_cast<std::size_t>(size));
    seen.resumed = SSL_session_reused(ssl.get()) == 1;
    seen.session.reset(SSL_get1_session(ssl.get()));
    SSL_shutdown(ssl.get());
  }
  ::close(fd);
  if (handshake != 1) throw std::runtime_error("the TLS handshake failed");
  return seen;
}

// The first certificate of a PEM chain, as PEM_write_bio_X509 writes it.
std::string first_certificate(const std::string& chain) {
  const std::string end = "-----END CERTIFICATE-----\n";
  return chain.substr(0, chain.find(end) + end.size());
}

TEST(CertRestart, TheNextConnectionAfterARenewalIsServedTheNewChain) {
  testing::TempDir home;
  testing::ScopedEnv env_home("HOME", home.path().string());
  testing::LogCapture logs;
  ManualClock clock(static_cast<double>(std::time(nullptr)));
  const auto cert_and_key = get_ssl_cert_and_key(true);
  db::Database db(get_db_path());
  db.create();
  Certificate::upgrade(db, cert_and_key);
  const std::string old_leaf = first_certificate(read_file(cert_and_key->first));

  sim::CloudSim cloud;
  sim::CertRenewal renewal(cloud);
  cloud.start();
  const long long now = static_cast<long long>(clock.time());
  const std::string renewed =
      testing::forge_leaf(read_file(cert_and_key->second),
                          {.not_before = now - 86400,
                           .not_after = now + 90 * 86400,
                           .names = {std::string("DNS:") + build::LOCAL_HOSTNAME, "DNS:localhost", "IP:127.0.0.1"},
                           .serial = 9001}) +
      testing::dev_intermediate_pem();
  renewal.set_chain(renewed);

  Bus bus;
  // Every listener after the first binds the first one's port, as the real one keeps 9404.
  ServerConfig config = get_server_config(cert_and_key->first, cert_and_key->second);
  config.port = 0;
  config.host_names.clear();
  std::atomic<int> port{0};
  std::atomic<int> listeners{0};
  WebServer* first = nullptr;
  ServerSupervisor supervisor(bus, [&]() -> std::unique_ptr<Listener> {
    ServerConfig this_one = config;
    this_one.port = port;
    auto server = std::make_unique<WebServer>(this_one);
    if (listeners++ == 0) first = server.get();
    return server;
  });
  Certificate cert(bus, db, clock, cert_and_key,
                   {.server = "127.0.0.1:" + std::to_string(cloud.port()),
                    .transport = {.ca_file = testing::dev_root_ca()},
                    .host_name = build::LOCAL_HOSTNAME});
  BackgroundTask task(bus, cert, periodic(604800, 15, 0), exponential(1800, 28800, 600), "CERT", clock);
  std::atomic<int> restarted{0};
  task.subscribe();
  supervisor.subscribe();
  // Runs after the supervisor's own graceful (priority 50) has put the new listener in place.
  bus.subscribe(
      "graceful", &restarted, [&] { ++restarted; }, 90);

  bus.start();
  ASSERT_EQ(listeners, 1);
  port = first->port();

  // Before the renewal: the provisioned chain, and a session that a second connection resumes.
  Handshake before = connect_to(port);
  EXPECT_EQ(before.leaf_pem, old_leaf);
  Handshake again = connect_to(port, before.session.get());
  EXPECT_TRUE(again.resumed) << "the server resumes sessions, so the check below means something";

  ASSERT_TRUE(testing::eventually([&] { return clock.waiters() > 0; }));
  clock.advance(15);
  ASSERT_TRUE(testing::eventually([&] { return restarted == 1; }));
  EXPECT_EQ(listeners, 2);
  EXPECT_EQ(logs.starting("Gracefully restarting HTTP server").size(), 1u);

  // The very next connection, with or without the old session, gets the new leaf.
  Handshake fresh = connect_to(port, before.session.get());
  EXPECT_FALSE(fresh.resumed) << "a session of the old chain would skip the new certificate";
  EXPECT_EQ(fresh.leaf_pem, first_certificate(renewed));
  EXPECT_NE(fresh.leaf_pem, old_leaf);
  EXPECT_EQ(connect_to(port).leaf_pem, first_certificate(renewed));

  bus.exit();
}

}  // namespace
}  // namespace quildo
