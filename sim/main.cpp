// SPDX-License-Identifier: Apache-2.0
// quildo-cloud-sim: the cloud simulator as a program, for demos and manual testing.
//
//   quildo-cloud-sim --port 8443 --storage ./cloud --token alice=secret-token
//   quildo-cloud-sim --demo --port 9443      (the file-list page at https://localhost:9443/)
//
// Serves until SIGINT or SIGTERM; prints one line per request.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "sim/cert_renewal.hpp"
#include "sim/cloud_sim.hpp"
#include "sim/demo_page.hpp"
#include "sim/sentry_routes.hpp"

// Parses the options, builds the simulator with its extra endpoints, starts serving and waits for
// SIGINT or SIGTERM.
int main(int argc, char** argv) {
  CLI::App app{"Simulator of the Vantrel cloud"};
  quildo::sim::SimOptions options;
  std::vector<std::string> tokens;
  std::string settings;
  std::string online_body;
  std::string cert_chain;
  bool quiet = false;
  bool demo = false;
  quildo::sim::DemoOptions demo_options;
  // The default Quildo address uses the build's local host name on port 9404; --demo-quildo
  // replaces it.
  demo_options.quildo_url = "https://" + std::string(quildo::build::LOCAL_HOSTNAME) + ":9404";
  app.add_option("--host", options.host, "address to listen on")->capture_default_str();
  app.add_option("--port", options.port, "port to listen on (0: any free port)")->capture_default_str();
  app.add_option("--storage", options.storage_dir, "folder of the cloud's files (default: a temporary folder)");
  app.add_option("--cert", options.cert_file, "PEM certificate chain (default: the development certificate)");
  app.add_option("--key", options.key_file, "PEM private key of the certificate");
  app.add_option("--token", tokens, "accepted access token, as USER=TOKEN (repeatable)");
  app.add_option("--settings", settings, "JSON answer of /v5/settings");
  app.add_option("--online-body", online_body, "body of the online check");
  app.add_option("--cert-chain", cert_chain, "PEM file served by the certificate renewal endpoint");
  app.add_flag("--quiet", quiet, "do not print requests");
  app.add_flag("--demo", demo, "serve the demo page (a file list with sample documents) at /");
  app.add_option("--demo-user", demo_options.user, "cloud user the demo page is signed in as")->capture_default_str();
  app.add_option("--demo-quildo", demo_options.quildo_url, "Quildo's address as the demo page's browser reaches it")
      ->capture_default_str();
  // On --help or bad arguments, CLI11_PARSE returns from main with CLI11's exit code.
  CLI11_PARSE(app, argc, argv);

  if (!quiet) {
    // Prints one line per finished request, for example "GET /x -> 200 [route] user=ann". An
    // outcome other than "answered" replaces the status. The flush makes each line appear at once
    // even when stdout is a pipe.
    options.on_finished = [](const quildo::sim::RecordedRequest& r) {
      std::string line = r.method + " " + r.target + " -> " +
                         (r.outcome == "answered" ? std::to_string(r.status) : r.outcome) +
                         (r.route.empty() ? "" : " [" + r.route + "]") + (r.user.empty() ? "" : " user=" + r.user);
      std::fprintf(stdout, "%s\n", line.c_str());
      std::fflush(stdout);
    };
  }

  // Signals are taken by sigwait below, not by whichever thread they would hit.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // The mask is set before CloudSim is built, so every thread the simulator starts inherits it.
  // Otherwise the signal could land on a serving thread instead of sigwait.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    quildo::sim::CloudSim sim(options);
    // "alice=secret" adds token "secret" for user "alice". "=x", "x=" and "x" are refused with
    // usage exit code 2 before anything is served.
    for (const std::string& t : tokens) {
      auto eq = t.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == t.size()) {
        std::cerr << "--token wants USER=TOKEN, got " << t << "\n";
        return 2;
      }
      sim.add_token(t.substr(eq + 1), t.substr(0, eq));
    }
    // A settings text that is not JSON throws, and the catch below turns that into exit code 1.
    if (!settings.empty()) sim.set_settings_document(nlohmann::ordered_json::parse(settings));
    if (!online_body.empty()) sim.set_online_check_body(online_body);
    quildo::sim::CertRenewal renewal(sim);
    if (!cert_chain.empty()) {
      std::ifstream in(cert_chain, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      // Checking `in` after the copy catches a file that could not be opened.
      if (!in) {
        std::cerr << "quildo-cloud-sim: cannot read " << cert_chain << "\n";
        return 1;
      }
      renewal.set_chain(text.str());
    }
    // A crash-report endpoint too: point a development build's reports at its DSN.
    quildo::sim::SentryEndpoint sentry(sim);
    // The demo page is built only with --demo, and before start() so its routes are in the table
    // when serving begins.
    std::optional<quildo::sim::DemoPage> page;
    if (demo) page.emplace(sim, demo_options);
    sim.start();
    std::cout << "Vantrel cloud simulator at " << sim.url() << " (files in " << sim.storage_dir().string() << ")"
              << std::endl;
    std::cout << "Crash reports: DSN " << sentry.dsn() << std::endl;
    if (page) std::cout << "Demo page: " << page->url() << std::endl;
    int sig = 0;
    // Blocks until one of the two signals arrives; which one does not matter.
    sigwait(&signals, &sig);
    // Serving stops before the page, endpoint and renewal leave scope, because their routes refer
    // to them.
    sim.stop();
  } catch (const std::exception& e) {
    std::cerr << "quildo-cloud-sim: " << e.what() << "\n";
    // Any construction, start or parse error ends the program with exit code 1.
    return 1;
  }
  return 0;
}
