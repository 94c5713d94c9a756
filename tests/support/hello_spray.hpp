// SPDX-License-Identifier: Apache-2.0
// A hostile TLS client for the load tests and benchmarks: connections to 127.0.0.1 opened at a
// fixed rate, each sent the same ClientHello (made once, so the spray does no cryptography of its
// own) and closed at once. Bounded in count and time; loopback only.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace quildo::testing {

// The first flight of a TLS client that asks for `host`.
std::string canned_client_hello(const std::string& host);

class HelloSpray {
 public:
  // Starts at once: `per_second` connections a second to 127.0.0.1:`port` for `duration`.
  HelloSpray(int port, const std::string& host, int per_second, std::chrono::milliseconds duration);
  // Waits for the spray to end.
  ~HelloSpray();
  HelloSpray(const HelloSpray&) = delete;
  HelloSpray& operator=(const HelloSpray&) = delete;

  bool running() const { return running_; }
  int sent() const { return sent_; }  // hellos that left completely

 private:
  std::atomic<bool> running_{true};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

}  // namespace quildo::testing
