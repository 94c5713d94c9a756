// SPDX-License-Identifier: Apache-2.0
// CloudSim: a simulator of the Vantrel cloud for tests and demos. It serves HTTPS on loopback and
// speaks the cloud's side of the file API: downloads and uploads of files kept in a folder it
// owns, locks with tokens and a lifetime (423 while someone else holds one), file metadata with
// "canUserLockFile", device reports, the online check and the server settings. Authorised routes
// check the OAuth (or Bearer) header against the tokens the simulator was given and answer 401
// otherwise. Every request is recorded, headers in wire order, for assertions.
//
// Faults are injected per route: a status with headers and body, a delay, a connection cut in the
// middle of a body, a stall that sends nothing, and going offline (connections refused) and back.
//
// Routes are a table (Route below): later features add theirs with add_route(). Request bodies of
// ordinary routes are read whole (up to 16 MiB); routes with `streams_body` read theirs through
// Exchange, so big uploads go straight to disk, and big downloads are streamed from disk.
//
// Ownership and threads: the simulator owns its storage folder (a private temporary folder unless
// one is given) and its server threads. All public methods may be called from any thread while it
// serves; one mutex guards its state. start()/stop()/go_offline()/go_online() belong to the owner.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "sim/tls_server.hpp"

namespace quildo::sim {

class Signatures;

// Route names of the cloud's file API.
inline constexpr std::string_view ROUTE_DOWNLOAD = "download";
inline constexpr std::string_view ROUTE_UPLOAD = "upload";
inline constexpr std::string_view ROUTE_LOCK = "lock";
inline constexpr std::string_view ROUTE_UNLOCK = "unlock";
inline constexpr std::string_view ROUTE_METADATA = "metadata";
inline constexpr std::string_view ROUTE_DEVICE = "device";
inline constexpr std::string_view ROUTE_ONLINE = "online";
inline constexpr std::string_view ROUTE_SETTINGS = "settings";
// Fault key matching every route (and requests that match none).
inline constexpr std::string_view ANY_ROUTE = "*";

// One request as the simulator received it.
struct RecordedRequest {
  std::uint64_t seq = 0;        // arrival order, from 1
  std::string method;           // "GET", "POST"
  std::string target;           // the request target as sent (percent-encoded, with any query)
  std::string path;             // the decoded path
  std::string route;            // the route's name; "" when no route matched
  std::string user;             // the user of an accepted token; "" otherwise
  HeaderList headers;           // in wire order, names as sent
  std::string body;             // the body of ordinary routes (uploads keep theirs on disk)
  std::uint64_t body_size = 0;  // bytes of body received
  int status = 0;               // the answer's status; 0 while pending or when none was sent
  std::string outcome;          // "pending", "answered", "cut" or "stalled"
  double at = 0;                // arrival on the simulator's clock (Clock::time)
  std::string cloud_path;       // the file of an upload, download, lock or unlock; "" otherwise
  std::string locked_by;        // who held an unexpired lock of `cloud_path` on arrival; "" if nobody
  bool injected = false;        // answered by an injected status fault instead of the route

  // The value of the first header with this name (any letter case); nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
  // Header names in wire order.
  std::vector<std::string> header_names() const;
  // The body parsed as JSON (throws nlohmann::json::parse_error).
  nlohmann::ordered_json json() const;
};

// A fault for the next `times` requests of a route.
struct Fault {
  enum class Kind {
    status,  // answer `status` with `headers` and `body` instead of the route
    delay,   // take `seconds` (see SimOptions::pass_time), then answer normally
    cut,     // cut the connection after `after_bytes` of the body (the upload's request body,
             // otherwise the answer's body, sent with its full Content-Length)
    stall,   // send nothing for `seconds` (or until release_stalls()/stop), then cut
  };
  Kind kind = Kind::status;
  int status = 500;
  HeaderList headers;
  std::optional<std::string> body;  // default: {"error": "<reason>"}
  double seconds = 0;
  std::uint64_t after_bytes = 0;
  int times = 1;  // < 0: until clear_faults()

  static Fault answer(int status, HeaderList headers = {}, std::optional<std::string> body = std::nullopt,
                      int times = 1);
  static Fault delay(double seconds, int times = 1);
  static Fault cut_after(std::uint64_t bytes, int times = 1);
  static Fault stall(double seconds, int times = 1);
};

struct DeviceReport {
  std::string uuid;
  std::string user;
  nlohmann::ordered_json body;
};

struct LockInfo {
  std::string token;
  std::string user;
  double expires_at = 0;  // on the simulator's clock (Clock::time)
};

// One content a cloud file took, by an upload or put_file(), oldest first.
struct FileVersion {
  std::string user;  // who wrote it; "" for put_file() without a user
  double at = 0;     // on the simulator's clock
  std::string content;
  std::string locked_by;  // who held an unexpired lock of the file when it was written; "" if nobody
  std::uint64_t seq = 0;  // the upload's request (RecordedRequest::seq); 0 for put_file()
};

struct SimOptions {
  // PEM certificate chain and key; default: the build tree's development leaf (dev/provisioned,
  // valid for localhost, 127.0.0.1 and the local host name).
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
  // Where the cloud's files live; default: a private temporary folder removed with the simulator.
  std::filesystem::path storage_dir;
  std::string host = "127.0.0.1";
  int port = 0;  // 0: an ephemeral port
  // Clock of lock lifetimes; default: the system clock. Must outlive the simulator.
  Clock* clock = nullptr;
  std::size_t threads = 16;
  // Called (on a server thread) with each request once it has been answered, cut or stalled.
  std::function<void(const RecordedRequest&)> on_finished;
  // Called (on a server thread) when an upload has been stored, before it is answered: a test can
  // act between the cloud's acceptance and the client's next step.
  std::function<void(const std::string& cloud_path, const std::string& user)> on_upload_stored;
  // How a delay fault spends its seconds. Empty: real time passes. A test on a manual clock
  // advances that clock here instead, so a slow answer costs simulated time, not real time; the
  // caller is still waiting for the answer, so the advance is ordered before the answer arrives.
  std::function<void(double seconds)> pass_time;
};

class Exchange;

// One entry of the route table. The first route whose method, path and body test match serves.
struct Route {
  std::string name;
  std::string method;                                  // "GET", "POST", ...
  std::function<bool(std::string_view path)> matches;  // on the decoded path
  // Optional second test on the whole body (ordinary routes only), e.g. the lock action.
  std::function<bool(const std::string& body)> accepts;
  bool needs_auth = true;
  bool streams_body = false;  // the handler reads the body through Exchange::receive_to_file
  std::function<void(Exchange&)> handler;
};

class CloudSim {
 public:
  explicit CloudSim(SimOptions options = {});
  ~CloudSim();
  CloudSim(const CloudSim&) = delete;
  CloudSim& operator=(const CloudSim&) = delete;

  // Starts serving; throws SimError when the certificate cannot be loaded or the port bound.
  void start();
  // Stops serving and cuts open connections; safe to call twice.
  void stop();
  int port() const { return port_; }
  // "https://127.0.0.1:<port>" (or the configured host).
  std::string url() const;
  // The same origin under another host name (such as "localhost").
  std::string url_for(std::string_view host) const;

  // ---- accounts -------------------------------------------------------------------------------
  // Accepts `token` (in "OAUTH oauth_token=<token>,..." or "Bearer <token>") as `user`.
  void add_token(std::string token, std::string user);
  void remove_token(const std::string& token);

  // ---- files ----------------------------------------------------------------------------------
  const std::filesystem::path& storage_dir() const { return storage_dir_; }
  // Where a cloud path lives in the storage folder; throws SimError for ".." or "." segments.
  std::filesystem::path file_path(std::string_view cloud_path) const;
  // Writes a file as `user` would (recorded in its versions).
  void put_file(std::string_view cloud_path, std::string_view content, std::string user = {});
  // Every content the file took since the last clear_versions(), oldest first.
  std::vector<FileVersion> versions_of(std::string_view cloud_path) const;
  void clear_versions();
  std::optional<std::string> read_file(std::string_view cloud_path) const;
  // Metadata "canUserLockFile" of a path (default true).
  void set_can_user_lock(std::string_view cloud_path, bool can);

  // ---- locks ----------------------------------------------------------------------------------
  // The unexpired lock of a path.
  std::optional<LockInfo> lock_of(std::string_view cloud_path) const;
  // Makes someone else hold the lock, so that lock requests get 423. Returns the token.
  std::string lock_as(std::string_view cloud_path, std::string user, double lifetime = 660);

  // ---- online check, settings, device reports -------------------------------------------------
  void set_online_check_body(std::string body);
  // The whole settings answer; default {"settings": {"sentrySampleRate": 1.0}}.
  void set_settings_document(nlohmann::ordered_json document);
  std::vector<DeviceReport> device_reports() const;

  // ---- recording ------------------------------------------------------------------------------
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_of(std::string_view route) const;
  void clear_requests();
  // Waits (real time) until at least `count` requests of `route` (ANY_ROUTE: of all) have
  // finished; returns whether they did within `timeout_s`.
  bool wait_for_requests(std::string_view route, std::size_t count, double timeout_s = 10) const;

  // ---- faults ---------------------------------------------------------------------------------
  // Queues a fault for `route` (ANY_ROUTE: every request); faults of one route apply in order.
  void inject(std::string_view route, Fault fault);
  void clear_faults();
  // Ends every stall now (its connection is then cut).
  void release_stalls();
  // Stops listening (connections are refused, open ones cut) / listens again on the same port.
  void go_offline();
  void go_online();
  bool online() const;

  // ---- extension ------------------------------------------------------------------------------
  // Adds a route; `first` puts it before the built-in ones.
  void add_route(Route route, bool first = false);
  Clock& clock() const { return *clock_; }
  // Domain statements and their switches (sim/signatures.hpp), installed with the file API.
  Signatures& signatures() const { return *signatures_; }
  // The user of a valid token in the request's "Authorization" header; nullopt otherwise.
  std::optional<std::string> authorised_user(const httplib::Request& req) const;

 private:
  friend class Exchange;
  void _install_file_api_routes();
  void _handle(const httplib::Request& req, httplib::Response& res, Connection& conn);
  std::optional<Fault> _take_fault(const std::string& route);
  std::uint64_t _record(RecordedRequest rec);
  void _add_version(const std::string& cloud_path, std::string user, std::string content, std::uint64_t seq);
  void _finish(std::uint64_t seq, int status, std::string outcome, std::uint64_t body_size);
  bool _wait_real(double seconds, bool stall);

  // Route handlers of the file API.
  void _download(Exchange& ex);
  void _upload(Exchange& ex);
  void _lock(Exchange& ex, bool lock);
  void _metadata(Exchange& ex);
  void _device(Exchange& ex);
  void _online(Exchange& ex);
  void _settings(Exchange& ex);

  SimOptions options_;
  Clock* clock_;
  std::filesystem::path storage_dir_;
  bool own_storage_ = false;
  std::shared_ptr<SSL_CTX> tls_;
  std::unique_ptr<TlsServer> server_;  // owner thread only
  int port_ = 0;

  mutable std::mutex state_mutex_;
  mutable std::condition_variable state_cv_;  // requests finished, stalls released
  // The route table, copied on write so that a request keeps the table it started with.
  std::shared_ptr<const std::vector<Route>> routes_;          // guarded by state_mutex_
  std::map<std::string, std::string> tokens_;                 // token -> user; guarded by state_mutex_
  std::map<std::string, LockInfo> locks_;                     // by decoded cloud path; guarded
  std::set<std::string> cannot_lock_;                         // guarded by state_mutex_
  std::string online_body_ = "Orvane\n";                      // guarded by state_mutex_
  nlohmann::ordered_json settings_document_;                  // guarded by state_mutex_
  std::vector<DeviceReport> device_reports_;                  // guarded by state_mutex_
  std::vector<RecordedRequest> requests_;                     // guarded by state_mutex_
  std::map<std::string, std::vector<FileVersion>> versions_;  // by decoded cloud path; guarded
  std::uint64_t next_seq_ = 1;                                // guarded by state_mutex_
  std::map<std::string, std::vector<Fault>> faults_;          // guarded by state_mutex_
  std::uint64_t stall_generation_ = 0;                        // guarded by state_mutex_
  bool serving_ = false;                                      // guarded by state_mutex_
  std::unique_ptr<Signatures> signatures_;                    // set at construction
};

// The request being answered, handed to a route's handler.
class Exchange {
 public:
  Exchange(CloudSim& sim, const httplib::Request& req, httplib::Response& res, Connection& conn)
      : sim(sim), req(req), res(res), conn(conn) {}

  CloudSim& sim;
  const httplib::Request& req;
  httplib::Response& res;
  Connection& conn;
  std::string user;                        // the authorised user, "" on open routes
  std::string body;                        // the whole body of ordinary routes
  std::optional<std::uint64_t> cut_after;  // a cut fault in force for this request
  std::uint64_t seq = 0;

  // Answers `status` with a JSON body.
  void json(int status, const nlohmann::ordered_json& body);
  void text(int status, std::string body, std::string content_type = "text/plain");
  // Streams a file as the answer (honouring a cut fault); 404 when it does not exist.
  void send_file(const std::filesystem::path& file, std::string content_type = "application/octet-stream");
  // Writes the request body to `file` through a temporary file beside it, renamed when complete.
  // On failure (connection lost, cut fault, disk error) the file is untouched, the temporary file
  // removed, the connection cut; returns the bytes written or nullopt.
  std::optional<std::uint64_t> receive_to_file(const std::filesystem::path& file);
};

}  // namespace quildo::sim
