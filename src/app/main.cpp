// Entry point: the hosts command, or the long-lived service process that prepares its local
// state, puts every plug-in on the process bus, serves HTTPS on 127.0.0.1:9404 and blocks until the
// bus exits.
#include <sqlite3.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/cfs.hpp"
#include "app/cli.hpp"
#include "app/wiring.hpp"
#include "build_config.hpp"
#include "const/client_const.hpp"
#include "core/bus.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/supervisor.hpp"
#include "settings/config.hpp"
#include "settings/folders.hpp"
#include "settings/version.hpp"
#include "state/cert.hpp"
#include "state/credential_store.hpp"
#include "state/db.hpp"
#include "state/keystore.hpp"
#include "state/signature.hpp"
#include "web/client.hpp"
#include "web/cors.hpp"
#include "web/response.hpp"
#include "web/server.hpp"

// Edit sessions, notifications and the edit endpoints.
#include "const/notify_const.hpp"
#include "core/task.hpp"
#include "desktop/notify.hpp"
#include "desktop/tray.hpp"
#include "edit/file_store.hpp"
#include "edit/lock_cache.hpp"
#include "edit/monitor.hpp"
#include "edit/quildo_file.hpp"
#include "web/edit_endpoints.hpp"

namespace quildo {
namespace {

// Exit status of a service process that an error stopped.
constexpr int EXIT_STARTUP_FAILED = 1;

// Runs the hosts-file command of the command line. The hosts-file editor is not part of this
// build yet, so the command is refused with exit code 1 rather than pretending to succeed.
[[noreturn]] void execute_commands(const CommandLine& args) {
  if (args.add_hosts || args.rm_hosts) {
    std::cerr << "Editing the hosts file is not supported by this build of Quildo.\n";
  }
  std::exit(1);
}

// Prepares local state before any task exists. `cert_and_key`: the TLS files, when TLS is on.
// `sweep`: the stale-session sweep, run before the store loads the edit sessions.
void setup_env(const std::optional<std::pair<std::filesystem::path, std::filesystem::path>>& cert_and_key,
               const std::function<void()>& sweep) {
  db::create();
  db::alter();
  db::delete_objects();
  import_access_tokens();
  sweep();
  Certificate::upgrade(cert_and_key);
}

// The start-up banner, and the app-started notice on the first run after installation: with
// --install-done (the marker file is then left alone), or else when the installer's marker file is
// there (it is consumed).
void post_install(bool install_done) {
  log::info("==> Starting Quildo {}", CTX_CLIENT, get_version_display());
  log::info("    Server Version: {}", CTX_CLIENT, server_component_version());
  log::info("    DB Version: {}", CTX_CLIENT, sqlite3_libversion());
  log::info("    Uname: {}", CTX_CLIENT, get_uname());
  log::info("    Platform: {}", CTX_CLIENT, get_platform_description());
  if (install_done || is_done_installation()) {
    for (const MessageTemplate& t : MSG_DICT) {
      if (t.code == MSG_APP_STARTED) {
        put(CMD_APP_STARTED, {{"title", std::string(t.title)}, {"message", std::string(t.message)}});
      }
    }
  }
}

// The transport of the cloud clients. A development build lets the end-to-end tests point them at
// the cloud simulator: QUILDO_TEST_CA_FILE names the CA its certificate chains to (verification
// stays on). A deployment build compiles this out.
TransportOptions cloud_transport(TransportOptions transport) {
  if constexpr (build::DEV_MATERIAL) {
    if (const char* ca = std::getenv("QUILDO_TEST_CA_FILE"); ca != nullptr && *ca != '\0') {
      transport.ca_file = std::filesystem::path(ca);
    }
  }
  return transport;
}

// Settings of the domain signature check. A development build lets the end-to-end tests point it
// at the cloud simulator: QUILDO_TEST_CA_FILE names the CA its certificate chains to (verification
// stays on), QUILDO_TEST_SIGNATURE_PORT the port of a domain's own statement URL and
// QUILDO_TEST_FETCH_FAILURE_MEMORY how long a failed fetch is remembered (seconds). A deployment
// build compiles this out: statements come from port 443, verified against the system's CAs.
DomainSignatureOptions signature_options(const LocalConfig& config, const TransportOptions& transport) {
  DomainSignatureOptions options;
  options.config = &config;
  options.transport = transport;
  if constexpr (build::DEV_MATERIAL) {
    if (const char* ca = std::getenv("QUILDO_TEST_CA_FILE"); ca != nullptr && *ca != '\0') {
      options.transport.ca_file = std::filesystem::path(ca);
    }
    if (const char* port = std::getenv("QUILDO_TEST_SIGNATURE_PORT"); port != nullptr && *port != '\0') {
      options.primary_port = std::atoi(port);
    }
    if (const char* memory = std::getenv("QUILDO_TEST_FETCH_FAILURE_MEMORY"); memory != nullptr && *memory != '\0') {
      options.fetch_failure_memory = std::atof(memory);
    }
  }
  return options;
}

int run_service(const CommandLine& args) {
  log::init(get_log_folder(), args.log_level);

  // The configuration is read once, here, and each part is handed what it needs of it. Whether the
  // server speaks TLS is decided once too: the same paths go to the certificate and the server.
  const LocalConfig& config = get_local_config();
  const auto cert_and_key = get_ssl_cert_and_key();
  const TransportOptions transport = transport_options(config);

  // The keystore of the process, on this platform's credential store, before the legacy tokens
  // are converted.
  set_process_credential_store(make_platform_credential_store());
  // Process-wide objects, set up before any thread can use them (the sweep builds cloud clients
  // and looks at open files already).
  Platform::instance().set_temp_folder(get_temp_folder(/*create_if_not_exists=*/false));
  configure_vantrel_objects({.development = config.development, .transport = cloud_transport(transport)});
  // Edit sessions of the last run: the sweep deletes the finished ones at start-up and at terminate.
  // When each held lock last succeeded; shared by the sweep and every edit session of the store.
  LockRefreshRecord lock_refresh(system_clock());
  EditDeps edit_deps;
  edit_deps.lock_refresh = &lock_refresh;
  edit_deps.file_delete_max_timeout = config.file_delete_max_timeout;
  edit_deps.retry_connection_interval = config.retry_connection_interval;
  const auto sweep = [&edit_deps] {
    cleanup([&edit_deps](const db::FileRow& row) { return QuildoFile::build(row, edit_deps); });
  };
  setup_env(cert_and_key, sweep);

  Bus bus;
  // Answers the origin and cloud URL checks of request threads; outlives the listener.
  DomainSignature signature(bus, config.server, signature_options(config, transport));
  Client client(bus, &signature, sweep);

  // ---- edit sessions, notifications and the edit endpoints ---------------------------------------
  // The store loads the edit sessions left by the last run; the "MONITOR" task drives them; the
  // "NOTIFY" task shows queued notices through the tray, one per tick, also while paused; the
  // endpoints register edit sessions in the store.
  QuildoFileStore store(edit_deps);
  // The "MONITOR" task observes and processes every edit session once a second while online; a
  // connection error publishes "pause" to every task and its network monitor publishes "resume".
  MonitorOptions monitor_options;
  monitor_options.reference_ping = [server = config.server] { return server_answers(server); };
  Monitor monitor(bus, store, std::move(monitor_options));
  BackgroundTask monitor_task(bus, monitor, periodic(MONITOR_FREQUENCY, MONITOR_FREQUENCY), {}, "MONITOR");
  monitor_task.subscribe();
  const std::unique_ptr<Tray> tray = make_platform_tray();
  Notify notify(bus, *tray);
  BackgroundTask notify_task(bus, notify, periodic(1, 1, 0), periodic(1, 1, 0), "NOTIFY");
  notify_task.subscribe();
  EditEndpoints edit_endpoints(store, &signature);
  // ---- end of edit sessions, notifications and the edit endpoints --------------------------------

  ServerConfig server_config =
      cert_and_key ? get_server_config(cert_and_key->first, cert_and_key->second) : get_server_config();
  // Every (re)start of the listener builds a fresh server that reads cert.txt and pkey.txt again.
  ServerSupervisor supervisor(bus, [&]() -> std::unique_ptr<Listener> {
    auto server = std::make_unique<WebServer>(server_config);
    server->add_tool(tamper_tool());
    add_cors_tool(*server, &signature);
    client.mount(*server, "/quildo");
    edit_endpoints.mount(*server, "/quildo");
    return server;
  });
  // The domain-signature plug-in goes on the bus before the server supervisor.
  signature.subscribe();
  supervisor.subscribe();

  post_install(args.install_done);

  try {
    bus.start();
    bus.block();
    // terminate's answer is written on a request thread: let it reach the caller before the end.
    wait_for_web_servers();
  } catch (...) {
    log::exception("Web server failed to start or stopped unexpectedly", CTX_CLIENT);
    throw;
  }
  return 0;
}

}  // namespace
}  // namespace quildo

int main(int argc, char** argv) {
  using namespace quildo;
  const CommandLine args = parse_command_line(argc, argv);
  if (args.add_hosts != args.rm_hosts) execute_commands(args);
  // Whatever stops the service process is said in error.log (once logging runs) and on the
  // standard error it was started with, and ends it with a status, never with an abort.
  auto stopped = [](std::string_view reason) {
    log::error("Quildo stopped: {}", CTX_CLIENT, reason);
    log::console_error("Quildo stopped: " + std::string(reason));
    return EXIT_STARTUP_FAILED;
  };
  try {
    return run_service(args);
  } catch (const std::bad_alloc&) {
    return stopped("out of memory");
  } catch (const std::exception& e) {
    return stopped(e.what());
  } catch (...) {
    return stopped("an unknown error");
  }
}
