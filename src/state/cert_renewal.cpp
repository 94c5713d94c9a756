// SPDX-License-Identifier: Apache-2.0
// The renewal task of Certificate (cert.hpp).
#include <botan/hash.h>
#include <botan/hex.h>

#include <fstream>
#include <memory>
#include <system_error>

#include "const/client_const.hpp"
#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/util.hpp"
#include "http_client/exceptions.hpp"
#include "http_client/retry.hpp"
#include "http_client/utils.hpp"
#include "state/cert.hpp"
#include "state/cert_chain.hpp"
#include "state/db.hpp"

namespace quildo {
namespace {

constexpr std::string_view CERT_UPDATE_PATH = "/quildo/2.X/cert";

// Removes the file it names unless released: a refused or broken renewal leaves nothing behind.
class TempFile {
 public:
  // Scope guard for the temporary chain file: any throw in update() after it exists destroys it
  // and deletes the file. Errors of the removal are ignored, since a destructor must not throw.
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempFile() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Called once the file has been renamed into place; the cleared path makes the destructor do
  // nothing.
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// The value without double quotes at either end.
std::string_view strip_quotes(std::string_view value) { return trim(value, "\""); }

}  // namespace

// Paths and the HTTP client exist only with TLS on; without them tick_active() ends the task
// before any request.
Certificate::Certificate(Bus& bus, db::Database& db, const Clock& clock,
                         std::optional<std::pair<std::filesystem::path, std::filesystem::path>> cert_and_key,
                         RenewalOptions options)
    : TaskHandler(bus),
      db_(db),
      clock_(clock),
      cert_path_(cert_and_key ? std::optional(cert_and_key->first) : std::nullopt),
      key_path_(cert_and_key ? std::optional(cert_and_key->second) : std::nullopt),
      options_(std::move(options)),
      base_url_("https://" + options_.server),
      http_client_(cert_and_key ? std::optional<HTTPClient>(std::in_place, nullptr, true, options_.transport)
                                : std::nullopt) {}

std::string Certificate::make_etag(std::string_view name) const {
  // A record "ab12" gives "\"ab12\""; with no record the quotes enclose nothing.
  return "\"" + db_.get_object(name).value_or("") + "\"";
}

std::string Certificate::make_url() const { return base_url_ + std::string(CERT_UPDATE_PATH); }

void Certificate::update(const std::filesystem::path& cert_path) {
  HeaderMap headers;
  headers["User-Agent"] = get_user_agent_string();
  headers["If-None-Match"] = make_etag(CERT_FNAME);
  headers["Cache-Control"] = "max-age=0";
  headers["Connection"] = "Close";
  headers["Accept"] = "*/*";
  // Streamed, without authentication and bounded by MAX_CHAIN_BYTES, so the body is taken in
  // pieces below.
  std::shared_ptr<Response> response = http_client_->get(make_url(), {.headers = &headers,
                                                                      .timeout = CONNECT_TIMEOUT,
                                                                      .use_auth = false,
                                                                      .stream = true,
                                                                      .max_body_bytes = MAX_CHAIN_BYTES});
  const int status = response->status_code();
  // The order matters: 304 and 410 first, any 5xx retries, and every other status that is not 200,
  // such as 404 or a redirect, becomes an HTTPError that tick_active() only logs.
  if (status == 304) throw CertNotModifiedError();
  if (status == 410) throw TaskExit("server does not require certificate update");
  if (status >= 500) throw TaskRetry("server error");
  if (status != 200) {
    throw HTTPError("server responded with " + std::to_string(status) + " status code", response->request(), response);
  }

  // The body goes to a file beside cert.txt, hashed on the way; the listener keeps reading the
  // old chain until the new one has passed every check and is renamed into place.
  std::filesystem::path temp_path = cert_path;
  // The ".new" file lies in the chain's own folder, so the later rename replaces "cert.txt"
  // without crossing file systems.
  temp_path += ".new";
  TempFile temp(temp_path);
  // MD5, the algorithm of start-up's check_upgrade(), so the next start finds the renewed file
  // matching its record and keeps it.
  std::unique_ptr<Botan::HashFunction> md5 = Botan::HashFunction::create_or_throw("MD5");
  std::string chain;
  {
    std::ofstream out(temp.path(), std::ios::binary | std::ios::trunc);
    if (!out) throw CertError("cannot create " + temp.path().string());
    // Each piece is written, hashed and kept in memory, so check_chain() sees exactly the bytes
    // that reach the disk.
    response->iter_content(
        [&](std::string_view chunk) {
          out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
          md5->update(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
          chain.append(chunk);
        },
        WRITE_CHUNK);
    out.close();
    // Closing flushes; a failed flush shows only here.
    if (!out) throw CertError("cannot write " + temp.path().string());
  }
  const std::string checksum = Botan::hex_encode(md5->final(), /*uppercase=*/false);

  // A CertError here leaves the file unrenamed; TempFile then deletes it and "cert.txt" stays as
  // it was.
  check_chain(chain, {.key_path = *key_path_, .now = clock_.time(), .host_name = options_.host_name});

  if (std::optional<std::string> etag = response->headers().find("ETag")) {
    // Only a warning: the recorded digest is always the one computed from the body.
    if (strip_quotes(*etag) != checksum) {
      log::warn("Certificate checksum does not match one returned by server", CTX_CERT);
    }
  }
  if (std::optional<std::string> modified = response->headers().find("Last-Modified")) {
    if (std::optional<long long> when = parse_http_date(*modified)) {
      try {
        // Gives the file the server's issue time; a failure to set it is swallowed below.
        set_file_times(temp.path(), *when, *when);
      } catch (const std::exception&) {
        // The times only tell when the server issued the chain; the chain is what matters.
      }
    }
  }

  std::error_code ec;
  std::filesystem::rename(temp.path(), cert_path, ec);
  // A failed rename throws before the record changes, so the record keeps describing the old file.
  if (ec) throw CertError("cannot replace " + cert_path.string() + ": " + ec.message());
  temp.release();
  db_.set_object(CERT_FNAME, checksum);
}

// Maps update()'s outcomes onto the task: 304 and other failures log and wait for the next
// scheduled tick, a lost connection retries, and only a successful renewal asks the bus for a
// graceful restart.
void Certificate::tick_active() {
  if (!http_client_ || !cert_path_) throw TaskExit("Server does not use SSL encryption");
  log::info("Checking for certificate update", CTX_CERT);
  try {
    update(*cert_path_);
  } catch (const CertNotModifiedError&) {
    log::info("Certificate is up to date", CTX_CERT);
    return;
  } catch (const ConnectionError& ex) {
    log::warn("Encountered networking error. {ex}", CTX_CERT, log::kw("ex", ex.what()));
    throw TaskRetry("network outage");
  } catch (const HTTPError& ex) {
    log::warn("Could not update cert, {ex}", CTX_CERT, log::kw("ex", ex.what()));
    return;
  } catch (const std::exception& ex) {
    log::exception("Could not update cert. {ex}", CTX_CERT, log::kw("ex", ex.what()));
    return;
  }
  log::info("Successfully updated certificate", CTX_CERT);
  bus_.graceful();
}

// While the network is down every due check becomes a retry; transition() then wakes it when the
// network returns.
void Certificate::tick_passive() { throw TaskRetry("network outage"); }

bool Certificate::transition(std::string_view state, std::string_view next_state) {
  // Any other pair, such as active to passive, leaves the schedule as it is.
  return state == TASK_PASSIVE && next_state == TASK_ACTIVE;
}

}  // namespace quildo
