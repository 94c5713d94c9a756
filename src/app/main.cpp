// SPDX-License-Identifier: Apache-2.0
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
#include "app/profile_lock.hpp"
#include "app/service_stop.hpp"
#include "app/start_checks.hpp"
#include "app/stop_signals.hpp"
#include "app/wiring.hpp"
#include "build_config.hpp"
#include "const/client_const.hpp"
#include "const/notify_const.hpp"
#include "core/bus.hpp"
#include "core/log.hpp"
#include "core/owner_only.hpp"
#include "core/platform.hpp"
#include "core/supervisor.hpp"
#include "core/task.hpp"
#include "desktop/hosts_file.hpp"
#include "desktop/notify.hpp"
#include "desktop/systray_plugin.hpp"
#include "desktop/tray.hpp"
#include "edit/file_store.hpp"
#include "edit/lock_cache.hpp"
#include "edit/monitor.hpp"
#include "edit/quildo_file.hpp"
#include "http_client/utils.hpp"
#include "reporting/scope.hpp"
#include "reporting/sentry_service.hpp"
#include "settings/config.hpp"
#include "settings/folders.hpp"
#include "settings/version.hpp"
#include "state/cert.hpp"
#include "state/credential_store.hpp"
#include "state/db.hpp"
#include "state/keystore.hpp"
#include "state/signature.hpp"
#include "tracking/server_settings.hpp"
#include "tracking/tracking.hpp"
#include "web/cors.hpp"
#include "web/edit_endpoints.hpp"
#include "web/frame_endpoints.hpp"
#include "web/response.hpp"
#include "web/server.hpp"
namespace quildo {
namespace {

// Exit status of a service process that an error stopped.
constexpr int EXIT_STARTUP_FAILED = 1;

// The hosts file the commands edit. A development build lets the end-to-end tests point them at a
// copy: QUILDO_TEST_HOSTS_FILE names it. A deployment build compiles this out.
std::optional<std::filesystem::path> hosts_path() {
  if constexpr (build::DEV_MATERIAL) {
    if (const char* copy = std::getenv("QUILDO_TEST_HOSTS_FILE"); copy != nullptr && *copy != '\0') {
      return existing_hosts_file(copy, std::cerr);
    }
  }
  return etc_hosts_path(std::cerr);
}

// Runs the hosts-file command of the command line and ends the process with its exit code; logging
// is not set up, so warnings and errors go to the standard error stream.
[[noreturn]] void execute_commands(const CommandLine& args) {
  int code = 1;
  if (args.add_hosts) {
    code = add_qd_hosts_entry(hosts_path(), build::LOCAL_HOSTNAME, std::cerr);
  } else if (args.rm_hosts) {
    code = remove_qd_hosts_entry(hosts_path(), build::LOCAL_HOSTNAME, std::cerr);
  }
  std::cerr.flush();
  std::exit(code);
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

// The stale-session sweep over the rows of the last run: at start-up, at terminate and at the
// tray's Quit, which names the local copies it left because they are still open or modified.
QuitSweep stale_session_sweep(Services& services) {
  return [&services] {
    return cleanup(services.db,
                   [&services](const db::FileRow& row) { return QuildoFile::build(row, services.edit_deps); });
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
// the tray starts after every other start listener (on Windows its message loop then keeps the
// main thread, and its Quit runs `sweep` and exits the bus); the "NOTIFY" task shows queued notices
// through the tray, one per tick, also while paused; the endpoints register edit sessions in the
// store.
struct EditSessions {
  EditSessions(Bus& bus, Services& services, DomainSignature& signature, QuitSweep sweep)
      : store(services.edit_deps),
        monitor(bus, store, services.clock, monitor_options(services)),
        monitor_task(bus, monitor, periodic(MONITOR_FREQUENCY, MONITOR_FREQUENCY), {}, "MONITOR", services.clock),
        tray(make_platform_systray(bus, std::move(sweep), services.clock)),
        tray_plugin(bus, *tray),
        notify(bus, *tray, services.notifications, services.clock),
        notify_task(bus, notify, periodic(1, 1, 0), periodic(1, 1, 0), "NOTIFY", services.clock),
        endpoints(services.edit_deps, services.keystore, store, &signature) {
    monitor_task.subscribe();
    tray_plugin.subscribe();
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
  const std::unique_ptr<Systray> tray;
  SystrayPlugin tray_plugin;
  Notify notify;
  BackgroundTask notify_task;
  EditEndpoints endpoints;
};

// The crash reporter's settings: the environment from ZT_SENTRY_ENV, the DSNs of the build, the
// facts of the platform. A development build lets the end-to-end tests point it at the simulator:
// QUILDO_TEST_SENTRY_DSN replaces both DSNs (and QUILDO_TEST_CA_FILE, through the cloud transport,
// names the CA to trust). A deployment build compiles this out.
SentryServiceOptions sentry_options(Services& services) {
  SentryServiceOptions options;
  if (const char* env = std::getenv(std::string(SENTRY_ENV_VARIABLE).c_str()); env != nullptr) options.env_value = env;
  options.dsn_prod = build::SENTRY_DSN_PROD;
  options.dsn_qa = build::SENTRY_DSN_QA;
  if constexpr (build::DEV_MATERIAL) {
    if (const char* dsn = std::getenv("QUILDO_TEST_SENTRY_DSN"); dsn != nullptr && *dsn != '\0') {
      options.dsn_prod = dsn;
      options.dsn_qa = dsn;
    }
  }
  options.version_display = get_version_display();
  options.platform_name = services.platform.get_name();
  options.os_version = services.platform.get_os_version();
  options.arch = services.platform.get_bitness();
  options.server_name = get_host_info().host_name;
  options.http = cloud_transport(services.transport);
  options.online = [] { return true; };
  return options;
}

// A crash-report scope of one cloud user on the calling thread, for as long as the handle lives.
std::shared_ptr<void> open_report_scope(const std::string& user, const std::string& domain,
                                        const std::string& device_id) {
  return std::make_shared<ScopeGuard>(ReportScope{user, domain, device_id});
}

// The reporting tasks and the certificate renewal. "TRACKING" reports the device to every user's
// domain 5 s after start and then every 6 hours; "SERVER_SETTINGS" asks the domains for the
// crash-report sample rate 1 s after start and then every 30 minutes; "CERT" renews the
// listener's chain from the configured server 15 s after start and then every
// `cert_update_interval`, backing off on the retry schedule while the server fails or cannot be
// reached. The first two go on the bus here, after the notification task; the certificate task
// goes on after the domain-signature plug-in (subscribe_certificate). The two reporting tasks tag
// what they report with the user they work for; the lowest sample rate goes to the crash reporter.
struct Reporting {
  Reporting(Bus& bus, Services& services, SentryService& sentry,
            const std::optional<std::pair<std::filesystem::path, std::filesystem::path>>& cert_and_key)
      : tracking(bus, services.db, services.clouds, open_report_scope),
        server_settings(
            bus, services.db, services.clouds, [&sentry](double rate) { sentry.update_sample_rate(rate); },
            open_report_scope),
        certificate(bus, services.db, services.clock, cert_and_key,
                    {.server = services.config.server,
                     .transport = cloud_transport(services.transport),
                     .host_name = build::LOCAL_HOSTNAME}),
        tracking_task(bus, tracking, periodic(DEVICE_TRACKING_FREQUENCY, INITIAL_DEVICE_TRACKING_DELAY, 0), {},
                      "TRACKING", services.clock),
        server_settings_task(bus, server_settings, periodic(APPLY_SETTINGS_FREQUENCY, APPLY_SETTINGS_INITIAL_DELAY, 0),
                             {}, "SERVER_SETTINGS", services.clock),
        certificate_task(bus, certificate, cert_schedule(services.config), cert_retry_schedule(services.config), "CERT",
                         services.clock) {
    tracking_task.subscribe();
    server_settings_task.subscribe();
  }

  void subscribe_certificate() { certificate_task.subscribe(); }

  Tracking tracking;
  ServerSettings server_settings;
  Certificate certificate;
  BackgroundTask tracking_task;
  BackgroundTask server_settings_task;
  BackgroundTask certificate_task;
};

// Detaches the stop of the running service when start-up returns, before its services go.
struct StopAttachment {
  StopAttachment(ServiceStop& stop, ServiceStop::Action action) : stop_(stop) { stop_.attach(std::move(action)); }
  ~StopAttachment() { stop_.detach(); }
  StopAttachment(const StopAttachment&) = delete;
  StopAttachment& operator=(const StopAttachment&) = delete;

 private:
  ServiceStop& stop_;
};

// A stop signal ends the service as /quildo/terminate does: the stale-session sweep, then the bus's
// exit, which stops every task and the listener and lets start-up return with status 0.
ServiceStop::Action stop_on_signal(Bus& bus, const QuitSweep& sweep) {
  return [&bus, &sweep](std::string_view reason) {
    log::info("Stopping Quildo on {}", CTX_CLIENT, reason);
    try {
      sweep();
    } catch (...) {
      // As with terminate: the exit goes on, and stale edit sessions are swept at the next start.
      log::exception("Cleaning up edit sessions before exit failed", CTX_CLIENT);
    }
    bus.exit();
  };
}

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

int run_started_service(const CommandLine& args, Services& services, Bus& bus, SentryService& sentry,
                        ServiceStop& stop) {
  // Whether the server speaks TLS is decided once: the same paths go to the certificate and the
  // server.
  const auto cert_and_key = get_ssl_cert_and_key(services.config.ssl);
  const QuitSweep sweep = stale_session_sweep(services);
  setup_env(services, cert_and_key, sweep);
  // A stop signal that came during the preparation stops the service here.
  const StopAttachment stop_attachment(stop, stop_on_signal(bus, sweep));

  // Sign-in would fail later with a bare error: say now what is missing.
  if (const std::optional<std::string> notice = unreachable_keyring_notice(*services.credential_store)) {
    log::warn("{}", CTX_CLIENT, *notice);
    log::console_error(*notice);
  }

  // Answers the origin and cloud URL checks of request threads; outlives the listener.
  DomainSignature signature(bus, services.db, services.clock, services.config, services.config.server,
                            signature_options(services.transport));
  FrameEndpoints client(bus, &signature, sweep);
  EditSessions edit_sessions(bus, services, signature, sweep);
  Reporting reporting(bus, services, sentry, cert_and_key);

  ServerConfig server_config =
      cert_and_key ? get_server_config(cert_and_key->first, cert_and_key->second) : get_server_config();
  // Every (re)start of the listener builds a fresh server that reads cert.txt and pkey.txt again.
  ServerSupervisor supervisor(bus, [&]() -> std::unique_ptr<Listener> {
    auto server = std::make_unique<WebServer>(server_config);
    server->add_tool(tamper_tool());
    add_cors_tool(*server, &signature, services.clock);
    client.mount(*server, "/quildo");
    edit_sessions.endpoints.mount(*server, "/quildo");
    return server;
  });
  // The domain-signature plug-in, the certificate task, then the server supervisor.
  signature.subscribe();
  reporting.subscribe_certificate();
  supervisor.subscribe();
  // The crash-report delivery task, last on the bus: a pass right at start, then once a minute, and
  // a forced one on a graceful restart and when the bus stops.
  BackgroundTask sentry_task(bus, sentry, periodic(SENTRY_DELIVERY_FREQUENCY, 0, 0), {}, "UTIL", services.clock);
  sentry_task.subscribe();

  post_install(services.notifications, args.install_done);
  log::console_error(start_line(cert_and_key.has_value(), get_config_dir(false), get_log_folder(false)));
  serve(bus);
  return 0;
}

int run_service(const CommandLine& args, ServiceStop& stop) {
  // The profile folder is the owner's alone, and this process's before anything reads or writes in
  // it: a second instance leaves the running one's logs, database and edit sessions untouched.
  const std::filesystem::path profile = get_config_dir(false);
  const OwnerOnly profile_folder = ensure_owner_only_folder(profile);
  const ProfileLock profile_lock(profile);
  log::init(get_log_folder(), args.log_level);
  if (profile_folder == OwnerOnly::tightened) {
    log::warn("The profile folder {!r} was open to other users; it is now its owner's alone", CTX_CLIENT,
              profile.string());
  }

  // The configuration is read once, here, and each part is handed what it needs of it.
  Services services(load_local_config());
  Bus bus;
  // The crash reporter takes every error record from here on.
  SentryService sentry(bus, sentry_options(services), services.clock);
  sentry.attach_to_error_log();
  try {
    return run_started_service(args, services, bus, sentry, stop);
  } catch (...) {
    // An error that escapes the main thread is reported, and sent at once, before it ends the process.
    sentry.capture_uncaught(std::current_exception());
    throw;
  }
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
  ServiceStop stop;
  // Built before any other thread starts, so that the stop signals reach its watcher alone.
  const StopSignals signals([&stop](std::string_view name) { stop.request(name); });
  try {
    return run_service(args, stop);
  } catch (const ProfileBusy& busy) {
    // Logging never started: the running instance's files stay as they are.
    const bool answers = instance_answers(busy.folder(), load_local_config().ssl);
    std::cerr << already_running_message(busy.folder(), busy.holder(), answers) << std::endl;
    return EXIT_STARTUP_FAILED;
  } catch (const std::bad_alloc&) {
    return stopped("out of memory");
  } catch (const std::exception& e) {
    return stopped(e.what());
  } catch (...) {
    return stopped("an unknown error");
  }
}
