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
#include "web/frame_endpoints.hpp"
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

// The start-up banner, and the app-started notice on the first run after installation: with
// --install-done (the marker file is then left alone), or else when the installer's marker file is
// there (it is consumed).
void post_install(NotificationQueue& notifications, bool install_done) {
  log::info("==> Starting Quildo {}", CTX_CLIENT, get_version_display());
  log::info("    Server Version: {}", CTX_CLIENT, server_component_version());
  log::info("    DB Version: {}", CTX_CLIENT, sqlite3_libversion());
  log::info("    Uname: {}", CTX_CLIENT, get_uname());
  log::info("    Platform: {}", CTX_CLIENT, get_platform_description());
  if (install_done || is_done_installation()) {
    for (const MessageTemplate& t : MSG_DICT) {
      if (t.code == MSG_APP_STARTED) {
        notifications.put(CMD_APP_STARTED, {{"title", std::string(t.title)}, {"message", std::string(t.message)}});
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
DomainSignatureOptions signature_options(const TransportOptions& transport) {
  DomainSignatureOptions options;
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

// The long-lived services of the process, built once here in this order (each one's users come
// after it) and handed to every part that uses them; destroyed in the reverse order when start-up
// returns. Building it opens the database: a file that cannot serve stops start-up with its reason.
struct Services {
  explicit Services(LocalConfig local_config)
      : config(std::move(local_config)),
        transport(transport_options(config)),
        credential_store(make_platform_credential_store()),
        db(get_db_path()),
        keystore(db, *credential_store, platform_service_name()),
        clouds(db, keystore, {.development = config.development, .transport = cloud_transport(transport)}),
        platform(Platform::DEFAULT_TIMEOUT, clock, get_temp_folder(/*create_if_not_exists=*/false)),
        lock_refresh(clock),
        edit_deps(make_edit_deps(clock, db, clouds, platform, notifications, lock_refresh)) {
    edit_deps.file_delete_max_timeout = config.file_delete_max_timeout;
    edit_deps.retry_connection_interval = config.retry_connection_interval;
  }

  Clock& clock = system_clock();
  const LocalConfig config;
  const TransportOptions transport;
  const std::unique_ptr<CredentialStore> credential_store;
  db::Database db;
  Keystore keystore;
  VantrelCache clouds;
  Platform platform;
  NotificationQueue notifications;
  // When each held lock last succeeded; shared by the sweep and every edit session of the store.
  LockRefreshRecord lock_refresh;
  EditDeps edit_deps;
};

// The stale-session sweep over the rows of the last run: at start-up and at terminate.
std::function<void()> stale_session_sweep(Services& services) {
  return [&services] {
    cleanup(services.db, [&services](const db::FileRow& row) { return QuildoFile::build(row, services.edit_deps); });
  };
}

// Prepares local state before any task exists: the tables, the cache of this version, the tokens of
// earlier versions, the sweep and the TLS files (`cert_and_key`, when TLS is on).
void setup_env(Services& services,
               const std::optional<std::pair<std::filesystem::path, std::filesystem::path>>& cert_and_key,
               const std::function<void()>& sweep) {
  services.db.create();
  services.db.alter();
  services.db.delete_objects();
  services.keystore.import_access_tokens();
  sweep();
  Certificate::upgrade(services.db, cert_and_key);
}

// The edit sessions, notifications and the edit endpoints. The store loads the edit sessions left
// by the last run; the "MONITOR" task observes and processes each once a second while online (a
// connection error publishes "pause" to every task and its network monitor publishes "resume");
// the "NOTIFY" task shows queued notices through the tray, one per tick, also while paused; the
// endpoints register edit sessions in the store.
struct EditSessions {
  EditSessions(Bus& bus, Services& services, DomainSignature& signature)
      : store(services.edit_deps),
        monitor(bus, store, services.clock, monitor_options(services)),
        monitor_task(bus, monitor, periodic(MONITOR_FREQUENCY, MONITOR_FREQUENCY), {}, "MONITOR", services.clock),
        tray(make_platform_tray()),
        notify(bus, *tray, services.notifications, services.clock),
        notify_task(bus, notify, periodic(1, 1, 0), periodic(1, 1, 0), "NOTIFY", services.clock),
        endpoints(services.edit_deps, services.keystore, store, &signature) {
    monitor_task.subscribe();
    notify_task.subscribe();
  }

  static MonitorOptions monitor_options(Services& services) {
    MonitorOptions options;
    options.reference_ping = [&clouds = services.clouds, server = services.config.server] {
      return server_answers(clouds, server);
    };
    return options;
  }

  QuildoFileStore store;
  Monitor monitor;
  BackgroundTask monitor_task;
  const std::unique_ptr<Tray> tray;
  Notify notify;
  BackgroundTask notify_task;
  EditEndpoints endpoints;
};

// Starts the bus and blocks until it exits.
void serve(Bus& bus) {
  try {
    bus.start();
    bus.block();
    // terminate's answer is written on a request thread: let it reach the caller before the end.
    wait_for_web_servers();
  } catch (...) {
    log::exception("Web server failed to start or stopped unexpectedly", CTX_CLIENT);
    throw;
  }
}

int run_service(const CommandLine& args) {
  log::init(get_log_folder(), args.log_level);

  // The configuration is read once, here, and each part is handed what it needs of it. Whether the
  // server speaks TLS is decided once too: the same paths go to the certificate and the server.
  Services services(load_local_config());
  const auto cert_and_key = get_ssl_cert_and_key(services.config.ssl);
  const std::function<void()> sweep = stale_session_sweep(services);
  setup_env(services, cert_and_key, sweep);

  Bus bus;
  // Answers the origin and cloud URL checks of request threads; outlives the listener.
  DomainSignature signature(bus, services.db, services.clock, services.config, services.config.server,
                            signature_options(services.transport));
  FrameEndpoints client(bus, &signature, sweep);
  EditSessions edit_sessions(bus, services, signature);

  ServerConfig server_config =
      cert_and_key ? get_server_config(cert_and_key->first, cert_and_key->second) : get_server_config();
  // Every (re)start of the listener builds a fresh server that reads cert.txt and pkey.txt again.
  ServerSupervisor supervisor(bus, [&]() -> std::unique_ptr<Listener> {
    auto server = std::make_unique<WebServer>(server_config);
    server->add_tool(tamper_tool());
    add_cors_tool(*server, &signature);
    client.mount(*server, "/quildo");
    edit_sessions.endpoints.mount(*server, "/quildo");
    return server;
  });
  // The domain-signature plug-in goes on the bus before the server supervisor.
  signature.subscribe();
  supervisor.subscribe();

  post_install(services.notifications, args.install_done);
  serve(bus);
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
