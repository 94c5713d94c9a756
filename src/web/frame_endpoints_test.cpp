// SPDX-License-Identifier: Apache-2.0
#include "web/frame_endpoints.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include "build_config.hpp"
#include "core/bus.hpp"
#include "core/log.hpp"
#include "core/supervisor.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"
#include "web/response.hpp"
#include "web/server.hpp"

namespace quildo {
namespace {

// The Server header every answer is expected to carry, error answers included.
const std::string SERVER_HEADER = "VantrelQuildo/2.4.12.82";

// The server config built from the development certificate and key; port 0 lets the system pick a
// free port, which the tests read back through port() after start().
ServerConfig tls_config() {
  ServerConfig config =
      get_server_config(testing::dev_provisioned_dir() / "cert.txt", testing::dev_provisioned_dir() / "pkey.txt");
  config.port = 0;
  return config;
}

// The web service as start-up assembles it: the tamper tool and the FrameEndpoints mounted at "/quildo".
std::unique_ptr<WebServer> make_service(FrameEndpoints& client) {
  auto server = std::make_unique<WebServer>(tls_config());
  server->add_tool(tamper_tool());
  client.mount(*server);
  return server;
}

testing::HttpAnswer call(int port, const std::string& method, const std::string& target,
                         const std::optional<std::string>& body = {}, std::map<std::string, std::string> headers = {}) {
  testing::HttpCall c;
  c.method = method;
  c.url = "https://" + std::string(build::LOCAL_HOSTNAME) + ":" + std::to_string(port) + target;
  c.resolve = {std::string(build::LOCAL_HOSTNAME) + ":" + std::to_string(port) + ":127.0.0.1"};
  c.ca_file = testing::dev_root_ca();
  c.body = body;
  c.headers = std::move(headers);
  return testing::http_request(c);
}

class FrameEndpointsTest : public ::testing::Test {
 protected:
  // Logs go to a temporary folder so that tests can read error.log back; stderr is left alone.
  void SetUp() override { log::init(logs_.path(), log::LEVEL_DEBUG, /*capture_stderr=*/false); }
  void TearDown() override { log::shutdown(); }

  testing::TempDir logs_;
};

TEST_F(FrameEndpointsTest, VersionAnswersTheVersionDetails) {
  Bus bus;
  FrameEndpoints client(bus, /*signature=*/nullptr);
  auto server = make_service(client);
  server->start();
  // Query parameters do not change the version answer, and a "force" parameter on this path stops
  // nothing.
  for (const char* target : {"/quildo/version", "/quildo/version?x=1&force=1"}) {
    SCOPED_TRACE(target);
    testing::HttpAnswer a = call(server->port(), "GET", target);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body,
              R"({"status": "success", "quildo": {"version": {"major": 2, "minor": 4, "patch": 12, "build": "82"}}})");
    EXPECT_EQ(a.headers["content-type"], "application/json");
    EXPECT_EQ(a.headers["server"], SERVER_HEADER);
  }
  // A POST to the GET-only version endpoint is refused with 405 and leaves the bus running.
  testing::HttpAnswer post = call(server->port(), "POST", "/quildo/version", std::string());
  EXPECT_EQ(post.status, 405);
  EXPECT_FALSE(bus.exited());
}

TEST_F(FrameEndpointsTest, TerminateRefusesOtherMethodsWithoutExiting) {
  Bus bus;
  FrameEndpoints client(bus, /*signature=*/nullptr);
  auto server = make_service(client);
  server->start();
  // Other methods are refused with 405 before the handler runs, so their "force=1" never reaches
  // terminate, and the server keeps answering afterwards.
  for (const char* method : {"GET", "PUT"}) {
    SCOPED_TRACE(method);
    testing::HttpAnswer a = call(server->port(), method, "/quildo/terminate?force=1");
    EXPECT_EQ(a.status, 405);
    EXPECT_EQ(a.headers["content-type"], "application/json");
    EXPECT_EQ(a.headers["server"], SERVER_HEADER);
    EXPECT_NE(a.body.find("UNKNOWN_ERROR"), std::string::npos);
  }
  EXPECT_FALSE(bus.exited());
  EXPECT_EQ(call(server->port(), "GET", "/quildo/version").status, 200);
}

// Without force (or with an empty one), terminate cleans up, exits the bus, whose stop stops the
// listener from this very request thread, and the answer still arrives.
TEST_F(FrameEndpointsTest, TerminateExitsTheBusAndAnswers) {
  // An empty "force", whether in the query or in the form body, counts as no force, as does a
  // request with no body at all.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/quildo/terminate", std::nullopt},  // no Content-Length at all
      {"/quildo/terminate", std::string()},
      {"/quildo/terminate?force=", std::string()},
      {"/quildo/terminate", std::string("force=")},
  };
  for (const auto& [target, body] : cases) {
    SCOPED_TRACE(target + " body=" + body.value_or("none"));
    Bus bus;
    std::atomic<int> cleanups{0};
    std::atomic<bool> exited_before_cleanup{false};
    // The clean-up records whether the bus had already exited when it ran; false proves that
    // terminate cleans up before it calls exit on the bus.
    FrameEndpoints client(bus, /*signature=*/nullptr, [&] {
      exited_before_cleanup = bus.exited();
      ++cleanups;
    });
    WebServer* created = nullptr;
    // The supervisor builds the listener through this factory when the bus starts; `created` keeps
    // a raw pointer so the test can read its port.
    ServerSupervisor supervisor(bus, [&]() -> std::unique_ptr<Listener> {
      auto server = make_service(client);
      created = server.get();
      return server;
    });
    supervisor.subscribe();
    bus.start();
    ASSERT_NE(created, nullptr);
    const int port = created->port();

    std::map<std::string, std::string> headers;
    // The form content type is sent only with a non-empty body, so that "force=" is parsed from
    // the form.
    if (body && !body->empty()) headers["Content-Type"] = "application/x-www-form-urlencoded";
    testing::HttpAnswer a = call(port, "POST", target, body, headers);
    EXPECT_EQ(a.status, 200) << a.error;
    EXPECT_EQ(a.body, R"({"status": "success"})");
    EXPECT_EQ(a.headers["server"], SERVER_HEADER);
    EXPECT_EQ(cleanups.load(), 1);
    EXPECT_FALSE(exited_before_cleanup.load());

    // block() runs on its own thread with a 10-second limit, so a bus that never exits fails the
    // test instead of hanging it.
    auto blocked = std::async(std::launch::async, [&bus] { bus.block(); });
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(bus.exited());
    wait_for_web_servers();
    // Status 0 means the connection itself failed, so the listener is gone.
    EXPECT_EQ(call(port, "GET", "/quildo/version").status, 0) << "still listening after terminate";
  }
}

TEST_F(FrameEndpointsTest, FailedCleanupStillExits) {
  Bus bus;
  // A clean-up that throws must not keep the process alive: the answer is still 200, the bus
  // exits, and the exception text appears in error.log.
  FrameEndpoints client(bus, /*signature=*/nullptr, [] { throw std::runtime_error("database is locked"); });
  auto server = make_service(client);
  // With no supervisor here, the test stops the server itself on the bus's "stop"; the handler is
  // removed before `server` is destroyed.
  bus.subscribe("stop", server.get(), [&server] { server->stop(); });
  server->start();
  testing::HttpAnswer a = call(server->port(), "POST", "/quildo/terminate", std::string());
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(bus.exited());
  bus.unsubscribe("stop", server.get());
  EXPECT_NE(testing::read_file(logs_ / "error.log").find("database is locked"), std::string::npos);
}

// A forced terminate ends the process at once with exit code 0 and sends nothing back. The
// service runs in a forked child; "false" and "0" count as forcing too.
TEST_F(FrameEndpointsTest, ForcedTerminateEndsTheProcessWithoutAnswer) {
  struct Case {
    std::string target;
    std::optional<std::string> body;
  };
  const std::vector<Case> cases = {
      {"/quildo/terminate?force=false", std::string()},
      {"/quildo/terminate?force=0", std::string()},
      {"/quildo/terminate", std::string("force=yes")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target + " body=" + k.body.value_or("none"));
    testing::TempDir child_logs;
    // The pipe carries the child's listening port to the parent.
    int port_pipe[2];
    ASSERT_EQ(pipe(port_pipe), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // SIGALRM ends a stuck child by a signal, which fails the WIFEXITED check below.
      alarm(30);  // never outlive a broken test
      close(port_pipe[0]);
      log::init(child_logs.path(), log::LEVEL_DEBUG, false);
      Bus bus;
      std::atomic<bool> cleaned{false};
      FrameEndpoints client(bus, /*signature=*/nullptr, [&] { cleaned = true; });
      auto server = make_service(client);
      try {
        server->start();
      } catch (...) {
        // Exit codes 3 to 6 each tell where the child failed, and each differs from the 0 that
        // only the forced terminate gives.
        std::_Exit(3);
      }
      const int port = server->port();
      if (write(port_pipe[1], &port, sizeof(port)) != static_cast<ssize_t>(sizeof(port))) std::_Exit(4);
      close(port_pipe[1]);
      bus.block();  // never exits: only the forced terminate ends this process
      // Reached only if the bus exits without a forced quit; 5 or 6 then tells whether the
      // clean-up ran.
      std::_Exit(cleaned ? 5 : 6);
    }
    close(port_pipe[1]);
    int port = 0;
    // read() blocks until the child has written its port, so the server is listening before the
    // request is sent.
    ASSERT_EQ(read(port_pipe[0], &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));
    close(port_pipe[0]);

    std::map<std::string, std::string> headers;
    if (k.body && !k.body->empty()) headers["Content-Type"] = "application/x-www-form-urlencoded";
    testing::HttpAnswer a = call(port, "POST", k.target, k.body, headers);
    // The process ends before any answer is written, so the client sees no status and reports a
    // connection error.
    EXPECT_EQ(a.status, 0) << "answered: " << a.body;
    EXPECT_NE(a.error, "");

    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string log = testing::read_file(child_logs / "error.log");
    EXPECT_NE(log.find("ERROR"), std::string::npos);
    // The log line names the client context, padded, before the message; it is found only because
    // terminate flushed it before _Exit.
    EXPECT_NE(log.find("CLIENT   Force quit Quildo."), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace quildo
