// SPDX-License-Identifier: Apache-2.0
// Local server benchmark: /quildo/version of quildo beside nginx serving the same bytes with the
// same certificate and key, both driven by the same clients in one run.
//   - kept-alive connections: wrk (2 threads, C connections, D seconds): requests per second,
//     p50 and p99 of the latency;
//   - new connections: N requests one after another, each over a new TLS connection (libcurl,
//     verification on): median and p99 of the time to the answer;
//   - under a hello spray: the same new-connection requests while another client opens S
//     connections a second, sends each a canned TLS ClientHello and closes it at once (three
//     seconds): median and worst time, and requests that got no answer.
// The goal: p99 and the new-connection time within 2x of nginx's, also under the spray.
//
//   server_bench [--quildo PATH] [--ca PEM] [--seconds D] [--connections C] [--new N] [--spray S]
//
// PATH defaults to the quildo of this build and PEM to its development root CA (give both to
// measure another build). Needs ports 9404 and 9405 free, and nginx and wrk on PATH.
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_config.hpp"
#include "support/hello_spray.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace {

using namespace quildo::testing;
using Clock = std::chrono::steady_clock;

const std::string HOST = quildo::build::LOCAL_HOSTNAME;
constexpr int QUILDO_PORT = 9404;
constexpr int NGINX_PORT = 9405;

struct Options {
  std::filesystem::path quildo = build_bin_dir() / "quildo";
  std::filesystem::path ca = dev_root_ca();
  int seconds = 5;
  int connections = 8;
  int new_connections = 200;
  int spray_per_second = 500;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--quildo") {
      o.quildo = value;
    } else if (key == "--ca") {
      o.ca = value;
    } else if (key == "--seconds") {
      o.seconds = std::max(1, std::stoi(value));
    } else if (key == "--connections") {
      o.connections = std::max(1, std::stoi(value));
    } else if (key == "--new") {
      o.new_connections = std::max(1, std::stoi(value));
    } else if (key == "--spray") {
      o.spray_per_second = std::max(1, std::stoi(value));
    } else {
      std::cerr << "unknown option " << key << "\n";
      std::exit(2);
    }
  }
  return o;
}

HttpAnswer version(const Options& o, int port) {
  HttpCall c;
  c.url = "https://" + HOST + ":" + std::to_string(port) + "/quildo/version";
  c.ca_file = o.ca;
  c.resolve = {HOST + ":" + std::to_string(port) + ":127.0.0.1"};
  c.timeout = 5;
  return http_request(c);
}

bool wait_for(const Options& o, int port) {
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < std::chrono::seconds(30)) {
    if (version(o, port).status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Runs a command and returns what it wrote on standard output.
std::string capture(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
  if (!pipe) return out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
  return out;
}

// "1.23ms", "850.00us", "1.02s" -> milliseconds.
double to_ms(const std::string& value, const std::string& unit) {
  const double v = std::stod(value);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

struct KeepAlive {
  double requests_per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};

KeepAlive run_wrk(const Options& o, int port) {
  const std::string out = capture("wrk -t2 -c" + std::to_string(o.connections) + " -d" + std::to_string(o.seconds) +
                                  "s --latency https://127.0.0.1:" + std::to_string(port) + "/quildo/version");
  KeepAlive k;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first;
    std::string second;
    words >> first >> second;
    if (first == "Requests/sec:") k.requests_per_second = std::stod(second);
    if (first != "50%" && first != "99%") continue;
    const std::size_t unit = second.find_first_not_of("0123456789.");
    if (unit == 0 || unit == std::string::npos) continue;
    (first == "50%" ? k.p50_ms : k.p99_ms) = to_ms(second.substr(0, unit), second.substr(unit));
  }
  if (k.requests_per_second == 0) std::cerr << "wrk said:\n" << out;
  return k;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct UnderSpray {
  std::vector<double> times_ms;  // answered requests
  int failed = 0;
  int sprayed = 0;
};

// New-connection requests, one every 50 ms, while a hello spray runs against the same port.
UnderSpray run_spray(const Options& o, int port) {
  UnderSpray u;
  HelloSpray spray(port, HOST, o.spray_per_second, std::chrono::seconds(3));
  while (spray.running()) {
    const auto t0 = Clock::now();
    if (version(o, port).status == 200) {
      u.times_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    } else {
      ++u.failed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  u.sprayed = spray.sent();
  return u;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  TempDir home;
  ChildProcess quildo({o.quildo.string()}, {{"HOME", home.path().string()}}, home.path() / "console.txt");
  if (!wait_for(o, QUILDO_PORT)) {
    std::cerr << "quildo does not answer on " << QUILDO_PORT << "\n";
    return 1;
  }

  // nginx with quildo's own certificate and key, serving the bytes of quildo's answer and writing
  // an access-log line per request as quildo does. One process without a master, so that killing
  // it leaves no orphaned worker behind holding the port and inherited descriptors.
  const std::filesystem::path config_dir = home.path() / "VantrelQuildo";
  const std::filesystem::path nginx_dir = home.path() / "nginx";
  std::filesystem::create_directories(nginx_dir / "logs");
  write_file(nginx_dir / "version.json", version(o, QUILDO_PORT).body);
  write_file(nginx_dir / "nginx.conf",
             "daemon off;\nmaster_process off;\npid " + (nginx_dir / "nginx.pid").string() + ";\nerror_log " +
                 (nginx_dir / "logs/error.log").string() +
                 ";\nevents { worker_connections 1024; }\nhttp {\n  access_log " +
                 (nginx_dir / "logs/access.log").string() +
                 ";\n  server_tokens off;\n"
                 "  client_body_temp_path " +
                 nginx_dir.string() + ";\n  server {\n    listen 127.0.0.1:" + std::to_string(NGINX_PORT) +
                 " ssl;\n    ssl_certificate " + (config_dir / "cert.txt").string() + ";\n    ssl_certificate_key " +
                 (config_dir / "pkey.txt").string() +
                 ";\n    location = /quildo/version {\n      default_type application/json;\n      alias " +
                 (nginx_dir / "version.json").string() + ";\n    }\n  }\n}\n");
  ChildProcess nginx({"nginx", "-p", nginx_dir.string(), "-c", (nginx_dir / "nginx.conf").string(), "-e",
                      (nginx_dir / "logs/error.log").string()},
                     {}, nginx_dir / "console.txt");
  if (!wait_for(o, NGINX_PORT)) {
    std::cerr << "nginx does not answer on " << NGINX_PORT << "\n";
    return 1;
  }
  const std::string a = version(o, QUILDO_PORT).body;
  const std::string b = version(o, NGINX_PORT).body;
  if (a != b) std::cerr << "warning: the answers differ\n";

  // The same client drives each server in turn.
  const KeepAlive kq = run_wrk(o, QUILDO_PORT);
  const KeepAlive kn = run_wrk(o, NGINX_PORT);
  std::vector<double> new_q;
  std::vector<double> new_n;
  for (int i = 0; i < o.new_connections; ++i) {
    for (auto [port, times] : {std::pair{QUILDO_PORT, &new_q}, std::pair{NGINX_PORT, &new_n}}) {
      const auto t0 = Clock::now();
      if (version(o, port).status == 200) {
        times->push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    }
  }
  if (new_q.empty() || new_n.empty()) {
    std::cerr << "no answers over new connections\n";
    return 1;
  }

  const UnderSpray sq = run_spray(o, QUILDO_PORT);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const UnderSpray sn = run_spray(o, NGINX_PORT);

  std::printf("GET /quildo/version, %zu bytes; kept-alive: wrk -t2 -c%d -d%ds; new connections: %d each\n", a.size(),
              o.connections, o.seconds, o.new_connections);
  std::printf("%-8s %12s %10s %10s %14s %14s\n", "server", "requests/s", "p50 ms", "p99 ms", "new p50 ms",
              "new p99 ms");
  std::printf("%-8s %12.0f %10.3f %10.3f %14.3f %14.3f\n", "quildo", kq.requests_per_second, kq.p50_ms, kq.p99_ms,
              percentile(new_q, 0.5), percentile(new_q, 0.99));
  std::printf("%-8s %12.0f %10.3f %10.3f %14.3f %14.3f\n", "nginx", kn.requests_per_second, kn.p50_ms, kn.p99_ms,
              percentile(new_n, 0.5), percentile(new_n, 0.99));
  std::printf("quildo/nginx: p99 %.2fx, new-connection p50 %.2fx; quildo peak resident memory %ld KiB\n",
              kq.p99_ms / kn.p99_ms, percentile(new_q, 0.5) / percentile(new_n, 0.5), peak_rss_kib(quildo.pid()));
  std::printf("under a spray of %d ClientHellos/s for 3 s: new-connection requests every 50 ms\n", o.spray_per_second);
  std::printf("%-8s %8s %10s %10s %8s\n", "server", "sprayed", "p50 ms", "max ms", "failed");
  for (auto [name, u] : {std::pair{"quildo", &sq}, std::pair{"nginx", &sn}}) {
    std::printf("%-8s %8d %10.3f %10.3f %8d\n", name, u->sprayed, percentile(u->times_ms, 0.5),
                percentile(u->times_ms, 1.0), u->failed);
  }
  nginx.kill_now();
  return 0;
}
