// SPDX-License-Identifier: Apache-2.0
#include "sim/cloud_sim.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "build_config.hpp"
#include "core/text.hpp"
#include "sim/signatures.hpp"

namespace quildo::sim {
namespace {

// Bodies of ordinary routes are read whole up to this size; a longer one is refused with 413.
constexpr std::size_t MAX_ORDINARY_BODY = 16 * 1024 * 1024;
// Each content-provider call reads at most this many bytes, whatever length the server asks for.
constexpr std::size_t FILE_PIECE = 256 * 1024;

std::string random_hex(std::size_t bytes) {
  // Each thread seeds its own generator once, so callers on different threads share no generator
  // and need no lock.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) append_hex(out, static_cast<unsigned char>(gen() & 0xff));
  return out;
}

std::filesystem::path make_private_folder() {
  // create_directory returns false when the name already exists, so a clash retries with a new
  // random suffix, up to 100 times before giving up.
  for (int i = 0; i < 100; ++i) {
    auto candidate = std::filesystem::temp_directory_path() / ("quildo-cloud-sim-" + random_hex(8));
    if (std::filesystem::create_directory(candidate)) return candidate;
  }
  throw SimError("cannot create the storage folder");
}

std::string error_body(std::string_view reason) { return nlohmann::ordered_json{{"error", reason}}.dump(); }

// The cloud path that follows "/<api>/v1/<kind>" in a request path, for both API segments.
std::optional<std::string> cloud_path_after(std::string_view path, std::string_view kind) {
  for (std::string_view api : {"/api/v1/", "/public-api/v1/"}) {
    std::string prefix = std::string(api) + std::string(kind) + "/";
    // The path must be longer than the prefix, so "/api/v1/fs-content/" alone does not match;
    // stopping one character early keeps the slash, e.g. "/api/v1/fs-content/a/b" with kind
    // "fs-content" gives "/a/b".
    if (path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix) {
      return std::string(path.substr(prefix.size() - 1));
    }
  }
  return std::nullopt;
}

std::function<bool(std::string_view)> under_api(std::string kind) {
  return [kind](std::string_view path) { return cloud_path_after(path, kind).has_value(); };
}

std::function<bool(std::string_view)> exactly(std::string target) {
  return [target](std::string_view path) { return path == target; };
}

std::function<bool(const std::string&)> lock_action_is(std::string action) {
  return [action](const std::string& body) {
    // Parsing with exceptions off yields a discarded value for bad JSON, which is not an object,
    // so a malformed body makes the route decline instead of throwing.
    auto doc = nlohmann::json::parse(body, nullptr, false);
    return doc.is_object() && doc.contains("action") && doc["action"] == action;
  };
}

}  // namespace

// ---- RecordedRequest, Fault -------------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Names compare case-insensitively, and with duplicate headers the first one recorded wins.
    if (ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& kv : headers) names.push_back(kv.first);
  return names;
}

// Unlike the route predicates, this parse throws when the recorded body is not JSON.
nlohmann::ordered_json RecordedRequest::json() const { return nlohmann::ordered_json::parse(body); }

// For every kind of fault, times is counted down by _take_fault each time the fault is used; a
// value of zero or less keeps the fault in place.
Fault Fault::answer(int status, HeaderList headers, std::optional<std::string> body, int times) {
  Fault f;
  f.kind = Kind::status;
  f.status = status;
  f.headers = std::move(headers);
  f.body = std::move(body);
  f.times = times;
  return f;
}

Fault Fault::delay(double seconds, int times) {
  Fault f;
  f.kind = Kind::delay;
  f.seconds = seconds;
  f.times = times;
  return f;
}

Fault Fault::cut_after(std::uint64_t bytes, int times) {
  Fault f;
  f.kind = Kind::cut;
  f.after_bytes = bytes;
  f.times = times;
  return f;
}

Fault Fault::stall(double seconds, int times) {
  Fault f;
  f.kind = Kind::stall;
  f.seconds = seconds;
  f.times = times;
  return f;
}

// ---- Exchange ---------------------------------------------------------------------------------

void Exchange::json(int status, const nlohmann::ordered_json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void Exchange::text(int status, std::string body, std::string content_type) {
  res.status = status;
  res.set_content(std::move(body), content_type);
}

void Exchange::send_file(const std::filesystem::path& file, std::string content_type) {
  // The shared_ptr is copied into the provider lambda, so the file stays open until the last copy
  // of that lambda is destroyed, after this method has returned.
  std::shared_ptr<std::FILE> f(std::fopen(file.c_str(), "rb"), [](std::FILE* p) {
    if (p != nullptr) std::fclose(p);
  });
  std::error_code ec;
  if (!f || !std::filesystem::is_regular_file(file, ec)) {
    json(404, {{"error", "Not Found"}});
    return;
  }
  // The announced length is always the full file size, even under a cut fault, so the client
  // expects more bytes than it receives.
  const std::uint64_t size = std::filesystem::file_size(file, ec);
  const bool cutting = cut_after.has_value();
  // With cut_after 1000 on a 5000-byte file, the limit is 1000: bytes 0 to 999 are sent, and the
  // call at offset 1000 cuts the connection.
  const std::uint64_t limit = cutting ? std::min(*cut_after, size) : size;
  auto buffer = std::make_shared<std::vector<char>>(FILE_PIECE);
  // Raw pointers and the sequence number are captured, not the Exchange, because the provider and
  // the completion callback run after this Exchange is gone.
  Connection* c = &conn;
  CloudSim* s = &sim;
  const std::uint64_t id = seq;
  res.status = 200;
  res.set_content_provider(
      static_cast<std::size_t>(size), content_type,
      [f, buffer, cutting, limit, c](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (cutting && offset >= limit) {
          c->cut();
          return false;
        }
        std::size_t want = std::min(length, buffer->size());
        // This clamp keeps a single read from crossing the limit, e.g. offset 900, limit 1000 and
        // a 256 KiB buffer give a 100-byte read.
        if (cutting) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, limit - offset));
        // pread reads at an explicit offset and leaves the file position alone, so each call
        // depends only on the offset it is given.
        ssize_t n = ::pread(fileno(f.get()), buffer->data(), want, static_cast<off_t>(offset));
        // A read error, or a file that shrank after its size was taken, ends the stream with fewer
        // bytes than announced.
        if (n <= 0) return false;
        return sink.write(buffer->data(), static_cast<std::size_t>(n));
      },
      [s, id, size](bool success) { s->_finish(id, 200, success ? "answered" : "cut", size); });
}

std::optional<std::uint64_t> Exchange::receive_to_file(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // The hidden temporary sits in the target's folder and carries the request's seq, so concurrent
  // uploads of one path use different files, the rename stays within one folder, and a failed
  // upload leaves the existing file unchanged.
  const std::filesystem::path temp =
      file.parent_path() / ("." + file.filename().string() + ".sim-upload-" + std::to_string(seq));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(temp.c_str(), "wb"), &std::fclose);
  if (!out) {
    // The unread body is drained before the 500, so the answer follows a fully read request.
    conn.drain_body(req);
    json(500, {{"error", "cannot store the file"}});
    return std::nullopt;
  }
  std::uint64_t written = 0;
  bool disk_ok = true;
  bool ok = conn.read_body(req, [&](const char* p, std::size_t n) {
    // The chunk is cut to the remaining allowance: cut_after 100, 90 bytes written and a 30-byte
    // chunk give a 10-byte write, after which reading stops.
    if (cut_after && written + n > *cut_after) n = static_cast<std::size_t>(*cut_after - written);
    if (n > 0 && std::fwrite(p, 1, n, out.get()) != n) {
      disk_ok = false;
      return false;
    }
    written += n;
    return !(cut_after && written >= *cut_after);
  });
  bool closed_ok = std::fclose(out.release()) == 0;
  // Under a cut fault the upload is dropped and the connection cut even when the body was shorter
  // than the limit.
  if (!ok || cut_after || !disk_ok || !closed_ok) {
    std::filesystem::remove(temp, ec);
    conn.cut();
    return std::nullopt;
  }
  // rename replaces any file already at the target path.
  std::filesystem::rename(temp, file, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    json(500, {{"error", "cannot store the file"}});
    return std::nullopt;
  }
  return written;
}

// ---- CloudSim ---------------------------------------------------------------------------------

CloudSim::CloudSim(SimOptions options) : options_(std::move(options)) {
  // Without a clock in the options, the system clock is used for lock expiry, versions and request
  // times.
  clock_ = options_.clock != nullptr ? options_.clock : &system_clock();
  // The build tree's provisioned material (in a development build the leaf for localhost,
  // 127.0.0.1 and the local host name) unless told otherwise.
  const std::filesystem::path material =
      std::filesystem::path(build::DEV_DIR).parent_path() / "share" / "quildo" / "provisioned";
  if (options_.cert_file.empty()) options_.cert_file = material / "cert.txt";
  if (options_.key_file.empty()) options_.key_file = material / "pkey.txt";
  // Only a folder created here is marked as owned, so the destructor removes it and never removes
  // a folder passed in the options.
  if (options_.storage_dir.empty()) {
    storage_dir_ = make_private_folder();
    own_storage_ = true;
  } else {
    storage_dir_ = options_.storage_dir;
    std::filesystem::create_directories(storage_dir_);
  }
  port_ = options_.port;
  settings_document_ = {{"settings", {{"sentrySampleRate", 1.0}}}};
  // The route table is immutable and starts empty; add_route builds a new table instead of
  // changing this one.
  routes_ = std::make_shared<const std::vector<Route>>();
  _install_file_api_routes();
  signatures_ = std::make_unique<Signatures>(*this);
  signatures_->install();
}

CloudSim::~CloudSim() {
  stop();
  if (own_storage_) {
    std::error_code ec;
    std::filesystem::remove_all(storage_dir_, ec);
  }
}

void CloudSim::start() {
  // A context is built on every start from a stopped server, so the key and certificate files are
  // read again; go_online reuses the existing one.
  if (server_) return;
  tls_ = make_tls_context(options_.cert_file, options_.key_file);
  go_online();
}

void CloudSim::stop() { go_offline(); }

void CloudSim::go_offline() {
  if (server_) {
    // The server is stopped before it is released; serving_ then turns false and the notify wakes
    // waiters blocked on state_cv_.
    server_->stop_serving();
    server_.reset();
  }
  std::lock_guard lock(state_mutex_);
  serving_ = false;
  state_cv_.notify_all();
}

void CloudSim::go_online() {
  if (server_) return;
  if (!tls_) tls_ = make_tls_context(options_.cert_file, options_.key_file);
  auto server = std::make_unique<TlsServer>(
      tls_, [this](const httplib::Request& req, httplib::Response& res, Connection& conn) { _handle(req, res, conn); },
      options_.threads);
  // The port the server reports replaces port_, so a later go_online binds the same port and url()
  // names it.
  port_ = server->start(options_.host, port_);
  server_ = std::move(server);
  std::lock_guard lock(state_mutex_);
  serving_ = true;
}

bool CloudSim::online() const {
  std::lock_guard lock(state_mutex_);
  return serving_;
}

std::string CloudSim::url() const { return url_for(options_.host); }

std::string CloudSim::url_for(std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_);
}

void CloudSim::add_token(std::string token, std::string user) {
  std::lock_guard lock(state_mutex_);
  tokens_[std::move(token)] = std::move(user);
}

void CloudSim::remove_token(const std::string& token) {
  std::lock_guard lock(state_mutex_);
  tokens_.erase(token);
}

std::filesystem::path CloudSim::file_path(std::string_view cloud_path) const {
  // Each segment must be non-empty and not "." or "..": "/a/b" maps to storage/a/b, "/a//b",
  // "/../x" and "/" are refused, and "/a/" maps like "/a".
  if (cloud_path.empty() || cloud_path.front() != '/') throw SimError("a cloud path begins with '/'");
  std::filesystem::path p = storage_dir_;
  std::string_view rest = cloud_path.substr(1);
  bool any = false;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\0') != std::string_view::npos) {
      throw SimError("unsafe cloud path: " + std::string(cloud_path));
    }
    p /= std::string(seg);
    any = true;
  }
  if (!any) throw SimError("a cloud path names a file");
  return p;
}

void CloudSim::put_file(std::string_view cloud_path, std::string_view content, std::string user) {
  auto p = file_path(cloud_path);
  std::filesystem::create_directories(p.parent_path());
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(p.c_str(), "wb"), &std::fclose);
  if (!out || std::fwrite(content.data(), 1, content.size(), out.get()) != content.size()) {
    throw SimError("cannot write " + p.string());
  }
  // A seq of 0, not a request's number, marks a version written directly by this method.
  _add_version(std::string(cloud_path), std::move(user), std::string(content), 0);
}

void CloudSim::_add_version(const std::string& cloud_path, std::string user, std::string content, std::uint64_t seq) {
  std::lock_guard lock(state_mutex_);
  const double now = clock_->time();
  std::string holder;
  // The version records who held an unexpired lock at write time, or an empty holder.
  if (auto it = locks_.find(cloud_path); it != locks_.end() && it->second.expires_at > now) holder = it->second.user;
  versions_[cloud_path].push_back(FileVersion{std::move(user), now, std::move(content), std::move(holder), seq});
}

std::vector<FileVersion> CloudSim::versions_of(std::string_view cloud_path) const {
  std::lock_guard lock(state_mutex_);
  auto it = versions_.find(std::string(cloud_path));
  return it == versions_.end() ? std::vector<FileVersion>{} : it->second;
}

void CloudSim::clear_versions() {
  std::lock_guard lock(state_mutex_);
  versions_.clear();
}

std::optional<std::string> CloudSim::read_file(std::string_view cloud_path) const {
  auto p = file_path(cloud_path);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(p.c_str(), "rb"), &std::fclose);
  if (!in) return std::nullopt;
  std::string content;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in.get())) > 0) content.append(buf, n);
  return content;
}

void CloudSim::set_can_user_lock(std::string_view cloud_path, bool can) {
  std::lock_guard lock(state_mutex_);
  if (can) {
    cannot_lock_.erase(std::string(cloud_path));
  } else {
    cannot_lock_.insert(std::string(cloud_path));
  }
}

std::optional<LockInfo> CloudSim::lock_of(std::string_view cloud_path) const {
  std::lock_guard lock(state_mutex_);
  auto it = locks_.find(std::string(cloud_path));
  // Expired locks are not removed here, only hidden; an expiry equal to the current time already
  // counts as expired.
  if (it == locks_.end() || it->second.expires_at <= clock_->time()) return std::nullopt;
  return it->second;
}

std::string CloudSim::lock_as(std::string_view cloud_path, std::string user, double lifetime) {
  std::lock_guard lock(state_mutex_);
  // Any existing lock on the path is replaced without checking its token.
  LockInfo info{random_hex(16), std::move(user), clock_->time() + lifetime};
  locks_[std::string(cloud_path)] = info;
  return info.token;
}

void CloudSim::set_online_check_body(std::string body) {
  std::lock_guard lock(state_mutex_);
  online_body_ = std::move(body);
}

void CloudSim::set_settings_document(nlohmann::ordered_json document) {
  std::lock_guard lock(state_mutex_);
  settings_document_ = std::move(document);
}

std::vector<DeviceReport> CloudSim::device_reports() const {
  std::lock_guard lock(state_mutex_);
  return device_reports_;
}

std::vector<RecordedRequest> CloudSim::requests() const {
  std::lock_guard lock(state_mutex_);
  return requests_;
}

std::vector<RecordedRequest> CloudSim::requests_of(std::string_view route) const {
  std::lock_guard lock(state_mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (route == ANY_ROUTE || r.route == route) out.push_back(r);
  }
  return out;
}

void CloudSim::clear_requests() {
  std::lock_guard lock(state_mutex_);
  requests_.clear();
}

bool CloudSim::wait_for_requests(std::string_view route, std::size_t count, double timeout_s) const {
  std::unique_lock lock(state_mutex_);
  // Only requests that have left "pending" count; the predicate is checked again on each notify
  // from _finish, and false is returned once the timeout passes.
  return state_cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] {
    std::size_t n = 0;
    for (const auto& r : requests_) {
      if ((route == ANY_ROUTE || r.route == route) && r.outcome != "pending") ++n;
    }
    return n >= count;
  });
}

void CloudSim::inject(std::string_view route, Fault fault) {
  std::lock_guard lock(state_mutex_);
  faults_[std::string(route)].push_back(std::move(fault));
}

void CloudSim::clear_faults() {
  std::lock_guard lock(state_mutex_);
  faults_.clear();
}

void CloudSim::release_stalls() {
  std::lock_guard lock(state_mutex_);
  // Raising the generation ends every stall waiting now; a stall that begins later records the new
  // value and is not affected.
  ++stall_generation_;
  state_cv_.notify_all();
}

void CloudSim::add_route(Route route, bool first) {
  std::lock_guard lock(state_mutex_);
  // The table is copied and swapped whole, so a request holding the previous table keeps it alive
  // and unchanged.
  auto routes = std::make_shared<std::vector<Route>>(*routes_);
  if (first) {
    routes->insert(routes->begin(), std::move(route));
  } else {
    routes->push_back(std::move(route));
  }
  routes_ = std::move(routes);
}

std::optional<std::string> CloudSim::authorised_user(const httplib::Request& req) const {
  if (!req.has_header("Authorization")) return std::nullopt;
  std::string value = req.get_header_value("Authorization");
  std::string token;
  static constexpr std::string_view OAUTH = "OAUTH oauth_token=";
  static constexpr std::string_view BEARER = "Bearer ";
  if (value.compare(0, OAUTH.size(), OAUTH) == 0) {
    // The token runs up to the first comma: "OAUTH oauth_token=abc, x" gives "abc"; with no comma,
    // find yields npos and substr takes the rest.
    token = value.substr(OAUTH.size(), value.find(',') - OAUTH.size());
  } else if (value.compare(0, BEARER.size(), BEARER) == 0) {
    token = value.substr(BEARER.size());
  } else {
    return std::nullopt;
  }
  std::lock_guard lock(state_mutex_);
  auto it = tokens_.find(token);
  // An empty token is refused even if an empty token was added.
  if (token.empty() || it == tokens_.end()) return std::nullopt;
  return it->second;
}

std::optional<Fault> CloudSim::_take_fault(const std::string& route) {
  std::lock_guard lock(state_mutex_);
  // Faults queued for the route are used before those queued under ANY_ROUTE.
  for (const std::string& key : {route, std::string(ANY_ROUTE)}) {
    auto it = faults_.find(key);
    if (it == faults_.end() || it->second.empty()) continue;
    Fault f = it->second.front();
    // The copy is taken before the count goes down, so the caller sees the fault's settings; it
    // leaves the queue when its count reaches zero.
    if (it->second.front().times > 0 && --it->second.front().times == 0) it->second.erase(it->second.begin());
    return f;
  }
  return std::nullopt;
}

std::uint64_t CloudSim::_record(RecordedRequest rec) {
  std::lock_guard lock(state_mutex_);
  // Sequence numbers are handed out under the lock, so they increase in arrival order.
  rec.seq = next_seq_++;
  rec.outcome = "pending";
  requests_.push_back(std::move(rec));
  return requests_.back().seq;
}

void CloudSim::_finish(std::uint64_t seq, int status, std::string outcome, std::uint64_t body_size) {
  std::function<void(const RecordedRequest&)> observer;
  RecordedRequest copy;
  {
    std::lock_guard lock(state_mutex_);
    // The search starts at the newest record, where the request being finished usually is.
    for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
      if (it->seq != seq) continue;
      // Only an answered request keeps its status; cut and stalled ones record 0.
      it->status = outcome == "answered" ? status : 0;
      it->outcome = std::move(outcome);
      // Only an upload's recorded size can grow here, to the count reported when it finishes.
      if (body_size > it->body_size && it->route == ROUTE_UPLOAD) it->body_size = body_size;
      if (options_.on_finished) copy = *it;
      break;
    }
    state_cv_.notify_all();
  }
  // The observer runs after the lock is released, so it may call back into methods that take
  // state_mutex_; a copy with seq 0 means no record was copied.
  if (options_.on_finished && copy.seq != 0) options_.on_finished(copy);
}

bool CloudSim::_wait_real(double seconds, bool stall) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  Connection* conn = current_connection();
  std::unique_lock lock(state_mutex_);
  const std::uint64_t generation = stall_generation_;
  // The loop wakes at least every 50 ms and returns false early once the server stops or, for a
  // stall, once release_stalls raises the generation.
  while (std::chrono::steady_clock::now() < deadline) {
    if (conn != nullptr && !conn->server_running()) return false;
    if (stall && stall_generation_ != generation) return false;
    state_cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  return true;
}

void CloudSim::_handle(const httplib::Request& req, httplib::Response& res, Connection& conn) {
  // Hold the route table for the whole request, so a route added meanwhile cannot free it.
  std::shared_ptr<const std::vector<Route>> table;
  {
    std::lock_guard lock(state_mutex_);
    table = routes_;
  }
  Exchange ex(*this, req, res, conn);
  // The request id header is echoed back on every answer, including 404, fault and error answers.
  if (req.has_header("X-Vantrel-Request-Id")) {
    res.set_header("X-Vantrel-Request-Id", req.get_header_value("X-Vantrel-Request-Id"));
  }

  RecordedRequest rec;
  rec.method = req.method;
  rec.target = req.target;
  rec.path = req.path;
  rec.headers = conn.headers();

  // The first route of the table that fits; ordinary routes see the whole body first.
  const Route* route = nullptr;
  bool body_in_memory = false;
  bool too_big = false;
  // Routes are tried in table order: a streaming route is taken only if no earlier ordinary route
  // has read the body, and the body is read at most once, by the first ordinary route that
  // matches.
  for (const Route& r : *table) {
    if (r.method != req.method || !r.matches(req.path)) continue;
    if (r.streams_body) {
      if (body_in_memory) continue;  // the body is gone already; only ordinary routes can serve
      route = &r;
      break;
    }
    if (!body_in_memory) {
      body_in_memory = true;
      bool ok = conn.read_body(req, [&](const char* p, std::size_t n) {
        // Past the limit the body is still read to its end but no longer kept, and too_big makes
        // this route the choice so the request gets 413.
        if (ex.body.size() + n > MAX_ORDINARY_BODY) too_big = true;
        if (!too_big) ex.body.append(p, n);
        return true;
      });
      if (!ok) {
        rec.body = ex.body;
        rec.body_size = conn.body_bytes();
        // A body that could not be read whole is recorded and finished as cut, with status 0.
        _finish(_record(std::move(rec)), 0, "cut", 0);
        conn.cut();
        return;
      }
    }
    // A route whose accepts predicate refuses the body passes it on, e.g. a lock request with
    // action "unlock" falls through to the unlock route.
    if (too_big || !r.accepts || r.accepts(ex.body)) {
      route = &r;
      break;
    }
  }
  rec.route = route != nullptr ? route->name : "";
  const std::optional<std::string> user = authorised_user(req);
  rec.user = user.value_or("");
  rec.at = clock_->time();
  // Lock and unlock paths sit under "fs"; uploads and downloads sit under "fs-content".
  if (rec.route == ROUTE_UPLOAD || rec.route == ROUTE_DOWNLOAD || rec.route == ROUTE_LOCK ||
      rec.route == ROUTE_UNLOCK) {
    rec.cloud_path =
        cloud_path_after(req.path, rec.route == ROUTE_LOCK || rec.route == ROUTE_UNLOCK ? "fs" : "fs-content")
            .value_or("");
    std::lock_guard lock(state_mutex_);
    if (auto it = locks_.find(rec.cloud_path); it != locks_.end() && it->second.expires_at > rec.at) {
      rec.locked_by = it->second.user;
    }
  }
  rec.body = ex.body;
  rec.body_size = conn.body_bytes();
  ex.seq = _record(std::move(rec));

  auto finish_answer = [&] {
    // A body the handler left unread is drained; if draining fails the connection is cut.
    if (!conn.body_read() && !conn.is_cut() && !conn.drain_body(req)) conn.cut();
    if (conn.is_cut()) {
      _finish(ex.seq, 0, "cut", conn.body_bytes());
      return;
    }
    // A status of -1 means nothing set one, so the answer defaults to 200.
    if (res.status == -1) res.status = 200;
    // Answers that already use a content provider, like send_file, handle the cut fault
    // themselves.
    if (ex.cut_after && !res.content_provider_) {
      // Cut fault on an ordinary answer: announce the whole body, send the first bytes, cut.
      auto body = std::make_shared<std::string>(std::move(res.body));
      res.body.clear();
      const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(*ex.cut_after, body->size()));
      std::string type = res.get_header_value("Content-Type");
      Connection* c = &conn;
      const std::uint64_t id = ex.seq;
      const int status = res.status;
      res.set_content_provider(
          body->size(), type,
          [body, limit, c](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset >= limit) {
              c->cut();
              return false;
            }
            // Everything up to the limit is written in one call; the next call starts at the limit
            // and cuts, e.g. a 50-byte body with cut_after 20 sends 20 bytes.
            return sink.write(body->data() + offset, limit - offset);
          },
          [this, id, status](bool success) { _finish(id, status, success ? "answered" : "cut", 0); });
      return;
    }
    // An answer with a content provider is finished by its own completion callback instead.
    if (!res.content_provider_) _finish(ex.seq, res.status, "answered", conn.body_bytes());
  };

  if (route == nullptr) {
    ex.json(404, {{"error", "Not Found"}});
    finish_answer();
    return;
  }
  // An oversized body gets 413 before faults and authorisation are considered.
  if (too_big) {
    ex.json(413, {{"error", "Payload Too Large"}});
    finish_answer();
    return;
  }

  if (std::optional<Fault> fault = _take_fault(route->name)) {
    switch (fault->kind) {
      case Fault::Kind::delay:
        // A pass_time hook lets a test advance its own clock instead of this thread sleeping.
        if (options_.pass_time) {
          options_.pass_time(fault->seconds);
        } else {
          _wait_real(fault->seconds, false);
        }
        break;
      case Fault::Kind::stall:
        // A stall always ends in a cut, whether its time ran out or release_stalls ended it early.
        _wait_real(fault->seconds, true);
        conn.cut();
        _finish(ex.seq, 0, "stalled", conn.body_bytes());
        return;
      case Fault::Kind::status: {
        // The record is marked as injected, so tests can tell a fault's answer from the handler's.
        std::lock_guard lock(state_mutex_);
        for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
          if (it->seq != ex.seq) continue;
          it->injected = true;
          break;
        }
      }
        res.status = fault->status;
        // A custom fault body goes out as text/plain and the default error as JSON; a Content-Type
        // in the fault's headers first erases that one, so only one Content-Type is sent.
        res.set_content(fault->body.value_or(error_body("injected fault")),
                        fault->body ? "text/plain" : "application/json");
        for (const auto& [name, value] : fault->headers) {
          if (ascii_iequals(name, "Content-Type")) res.headers.erase("Content-Type");
          res.set_header(name, value);
        }
        finish_answer();
        return;
      case Fault::Kind::cut:
        ex.cut_after = fault->after_bytes;
        break;
    }
  }

  // Authorisation is checked after faults, so a status fault answers a request that has no valid
  // token.
  if (route->needs_auth) {
    if (!user) {
      ex.json(401, {{"error", "Unauthorized"}});
      finish_answer();
      return;
    }
    ex.user = *user;
  }

  try {
    route->handler(ex);
  } catch (const std::exception& e) {
    // A content provider set before the throw is cleared, so the error JSON is sent instead of a
    // stream.
    res.content_provider_ = nullptr;
    res.content_provider_resource_releaser_ = nullptr;
    // SimError, e.g. an unsafe cloud path from file_path, gives 400; any other exception gives
    // 500.
    ex.json(dynamic_cast<const SimError*>(&e) != nullptr ? 400 : 500, {{"error", e.what()}});
  }
  finish_answer();
}

// ---- the file API -----------------------------------------------------------------------------

void CloudSim::_install_file_api_routes() {
  auto on = [this](void (CloudSim::*fn)(Exchange&)) { return [this, fn](Exchange& ex) { (this->*fn)(ex); }; };
  add_route(
      {std::string(ROUTE_DOWNLOAD), "GET", under_api("fs-content"), nullptr, true, true, on(&CloudSim::_download)});
  add_route({std::string(ROUTE_UPLOAD), "POST", under_api("fs-content"), nullptr, true, true, on(&CloudSim::_upload)});
  // Lock, unlock and lock_invalid share one path pattern, and table order plus the action
  // predicates decide between them.
  add_route({std::string(ROUTE_LOCK), "POST", under_api("fs"), lock_action_is("lock"), true, false,
             [this](Exchange& ex) { _lock(ex, true); }});
  add_route({std::string(ROUTE_UNLOCK), "POST", under_api("fs"), lock_action_is("unlock"), true, false,
             [this](Exchange& ex) { _lock(ex, false); }});
  // A lock request with any other action.
  add_route({"lock_invalid", "POST", under_api("fs"), nullptr, true, false, [](Exchange& ex) {
               ex.json(400, {{"error", "action must be lock or unlock"}});
             }});
  add_route({std::string(ROUTE_METADATA), "POST", exactly("/rest/public/1.0/fsi"), nullptr, true, false,
             on(&CloudSim::_metadata)});
  add_route({std::string(ROUTE_DEVICE), "POST",
             [](std::string_view p) {
               constexpr std::string_view prefix = "/rest/public/1.0/device/";
               // A device path has exactly one non-empty segment after the prefix.
               return p.size() > prefix.size() && p.substr(0, prefix.size()) == prefix &&
                      p.find('/', prefix.size()) == std::string_view::npos;
             },
             nullptr, true, false, on(&CloudSim::_device)});
  add_route({std::string(ROUTE_ONLINE), "GET", exactly("/downloads/test/vt-client-check.txt"), nullptr, false, false,
             on(&CloudSim::_online)});
  add_route(
      {std::string(ROUTE_SETTINGS), "GET", exactly("/v5/settings"), nullptr, true, false, on(&CloudSim::_settings)});
}

// The route matches only when cloud_path_after finds a path, so the optional holds a value here.
void CloudSim::_download(Exchange& ex) { ex.send_file(file_path(*cloud_path_after(ex.req.path, "fs-content"))); }

void CloudSim::_upload(Exchange& ex) {
  std::string cloud_path = *cloud_path_after(ex.req.path, "fs-content");
  std::filesystem::path file = file_path(cloud_path);
  // receive_to_file has already answered or cut when it returns nullopt, so nothing more is sent
  // here.
  if (std::optional<std::uint64_t> size = ex.receive_to_file(file)) {
    // The stored version is the content read back from disk after the rename.
    _add_version(cloud_path, ex.user, read_file(cloud_path).value_or(""), ex.seq);
    if (options_.on_upload_stored) options_.on_upload_stored(cloud_path, ex.user);
    ex.json(200, {{"path", cloud_path}, {"size", *size}});
  }
}

void CloudSim::_lock(Exchange& ex, bool lock) {
  std::string cloud_path = *cloud_path_after(ex.req.path, "fs");
  std::filesystem::path file = file_path(cloud_path);
  auto doc = nlohmann::json::parse(ex.body, nullptr, false);
  double lifetime = 0;
  std::string token;
  // A missing or non-number lock_timeout leaves the lifetime at 0, which a lock request refuses.
  if (doc.contains("lock_timeout") && doc["lock_timeout"].is_number()) lifetime = doc["lock_timeout"].get<double>();
  if (doc.contains("lock_token")) {
    if (!doc["lock_token"].is_string()) {
      ex.json(400, {{"error", "lock_token must be text"}});
      return;
    }
    token = doc["lock_token"].get<std::string>();
  }
  if (lock && lifetime <= 0) {
    ex.json(400, {{"error", "lock_timeout must be a positive number"}});
    return;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    ex.json(404, {{"error", "Not Found"}});
    return;
  }

  std::lock_guard guard(state_mutex_);
  const double now = clock_->time();
  auto it = locks_.find(cloud_path);
  // An expired lock is erased first, so any user may take the path.
  if (it != locks_.end() && it->second.expires_at <= now) {
    locks_.erase(it);
    it = locks_.end();
  }
  // The request must carry the holder's token, so an unlock without a token on a held lock gets
  // 423.
  if (it != locks_.end() && it->second.token != token) {
    ex.json(423, {{"error", "Locked"}, {"lockedBy", it->second.user}});
    return;
  }
  if (!lock) {
    if (it == locks_.end()) {
      ex.json(404, {{"error", "Not Locked"}});
      return;
    }
    locks_.erase(it);
    ex.json(200, nlohmann::ordered_json::object());
    return;
  }
  // A lock request with the holder's token keeps that token and restarts the lifetime from now
  // under the requesting user.
  std::string granted = it != locks_.end() ? it->second.token : random_hex(16);
  locks_[cloud_path] = LockInfo{granted, ex.user, now + lifetime};
  ex.json(200, {{"lock_token", granted}, {"lock_timeout", lifetime}});
}

void CloudSim::_metadata(Exchange& ex) {
  auto doc = nlohmann::json::parse(ex.body, nullptr, false);
  if (!doc.is_object() || !doc.contains("path") || !doc["path"].is_string()) {
    ex.json(400, {{"error", "path missing"}});
    return;
  }
  std::string cloud_path = doc["path"].get<std::string>();
  std::filesystem::path file = file_path(cloud_path);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    ex.json(404, {{"error", "Not Found"}});
    return;
  }
  std::uint64_t size = std::filesystem::file_size(file, ec);
  std::lock_guard guard(state_mutex_);
  auto it = locks_.find(cloud_path);
  // A lock counts as held only until its expiry, matching lock_of.
  bool locked = it != locks_.end() && it->second.expires_at > clock_->time();
  ex.json(200, {{"path", cloud_path},
                {"name", file.filename().string()},
                {"size", size},
                {"isLocked", locked},
                {"canUserLockFile", cannot_lock_.count(cloud_path) == 0}});
}

void CloudSim::_device(Exchange& ex) {
  auto doc = nlohmann::ordered_json::parse(ex.body, nullptr, false);
  if (!doc.is_object()) {
    ex.json(400, {{"error", "a JSON object is expected"}});
    return;
  }
  // Everything after the prefix is the device id, which the route allows to be only one non-empty
  // segment.
  std::string uuid = ex.req.path.substr(std::string_view("/rest/public/1.0/device/").size());
  {
    std::lock_guard guard(state_mutex_);
    device_reports_.push_back(DeviceReport{uuid, ex.user, std::move(doc)});
  }
  ex.json(200, nlohmann::ordered_json::object());
}

void CloudSim::_online(Exchange& ex) {
  std::string body;
  {
    std::lock_guard guard(state_mutex_);
    body = online_body_;
  }
  // The body set last by set_online_check_body is sent as is, through Exchange::text.
  ex.text(200, std::move(body));
}

void CloudSim::_settings(Exchange& ex) {
  nlohmann::ordered_json doc;
  {
    std::lock_guard guard(state_mutex_);
    doc = settings_document_;
  }
  ex.json(200, doc);
}

}  // namespace quildo::sim
