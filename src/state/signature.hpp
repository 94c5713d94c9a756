// SPDX-License-Identifier: Apache-2.0
// DomainSignature: the domain signature check, a plug-in of the process bus that answers one
// question for the rest of the program: may a request whose Origin header is O carry the cloud URL
// or origin N?
//
// Vantrel publishes for each customer domain a statement {"signature": <Base64 DER ECDSA>,
// "subject": {...}} that lists the domain's host names ("url" and every member whose name matches
// DOMAIN_SUBJECT_NAME_PATTERN) and an "expiration". The statement is fetched from the domain itself
// (DOMAIN_SIGNATURE_URL) or, when the domain has none, from the configured server
// (DOMAIN_SIGNATURE_FALLBACK_URL), verified against the built-in P-384 public key (the build
// setting PUBLIC_KEY_PEM, revision VANTREL_PUBLIC_KEY_REVISION) and cached in the `domains` table.
// Every check verifies the cached record again, so an expired or re-keyed record is dropped at
// its first use after that.
//
// Ownership and threads: start-up creates one plug-in, which owns its HTTP client and ONE worker
// thread (named "DomainSignature") that makes every fetch, one at a time. validate() may be called
// from any thread. It answers on the caller's thread whatever a stored record (or the allow list)
// decides, so a known domain never waits behind a fetch; it refuses at once a host whose fetch
// failed in the last DOMAIN_FETCH_FAILURE_MEMORY seconds, and an unknown origin when the fetch
// queue is full (MAX_QUEUED_FETCHES, MAX_FETCH_WAITERS; logged at most once a minute). Otherwise
// it queues a fetch for the origin (or joins the one queued or under way) and waits at most the
// validation time-out (10 s) for it, then answers from the record it stored. subscribe() puts the
// plug-in on the bus (its exit shuts the worker down and cancels queued fetches); start-up hands
// the plug-in to the parts that check domains (the cross-origin hook, the request validators).
// The destructor unsubscribes, shuts down, stops a fetch under way (within about a second) and
// joins the worker. The other public methods are the steps of a check; they may be
// called from any thread but are meant for the worker and for tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/refusal_log.hpp"
#include "http_client/client.hpp"
#include "http_client/exceptions.hpp"

namespace Botan {
class Public_Key;
}

namespace quildo {

class Bus;
class Clock;
struct LocalConfig;
namespace db {
class Database;
}

// Primary statement URL: {cfs_url} is "https://" and the origin's host name (no port).
inline constexpr std::string_view DOMAIN_SIGNATURE_URL =
    "{cfs_url}/rest/public/1.0/workgroup/signature?revision={revision}";
// Fallback statement URL on the configured server: {base_url} is "https://" and the server.
inline constexpr std::string_view DOMAIN_SIGNATURE_FALLBACK_URL =
    "{base_url}/quildo/signatures/{origin}.{revision}.json";
// Seconds: connect (and stall) time-out of each fetch, longest wait of one validation, and the
// margin by which a statement must outlive the check.
inline constexpr int DOMAIN_SIGNATURE_TIMEOUT = 10;
// Subject members whose values are host names (case-insensitive, ASCII word characters).
inline constexpr std::string_view DOMAIN_SUBJECT_NAME_PATTERN = "^\\w*url$";
// Revision of the built-in public key.
inline constexpr std::int64_t VANTREL_PUBLIC_KEY_REVISION = 1;
// Name prefix of the worker thread.
inline constexpr std::string_view DOMAIN_SIGNATURE_THREAD_NAME = "DomainSignature";
// A host whose statement could not be fetched (or did not verify) is refused without another
// fetch for a while: any web page can name any host in its Origin, and each fetch may hold the one
// worker for the full fetch time-out. The while starts short, so that a genuine domain whose first
// fetch met a network blip is soon tried again, and doubles with each failure in a row up to
// DOMAIN_FETCH_FAILURE_MEMORY seconds; a stored statement clears it.
inline constexpr double DOMAIN_FETCH_FAILURE_FIRST_BACKOFF = 5;
inline constexpr double DOMAIN_FETCH_FAILURE_MEMORY = 600;
// Hosts remembered that way; the oldest is forgotten first.
inline constexpr std::size_t MAX_REMEMBERED_FETCH_FAILURES = 4096;
// Fetches of distinct origins that may wait for the worker; beyond them an unknown origin is
// refused at once (a flood of invented origins must not queue behind each other for minutes).
inline constexpr std::size_t MAX_QUEUED_FETCHES = 3;
// Callers that may wait for fetches at once, all origins together; the others are refused at
// once, so a flood never holds more than this many request threads.
inline constexpr std::size_t MAX_FETCH_WAITERS = 4;
// Seconds between two log lines about refusals for a full queue.
inline constexpr double FETCH_REFUSAL_LOG_INTERVAL = 60;

// A statement URL has no statement (302, 400, 401, 403, 404 or 410): the next URL may be tried.
class NotFoundError : public virtual RequestException {
 public:
  explicit NotFoundError(const std::string& message, std::shared_ptr<const Request> request = nullptr,
                         std::shared_ptr<Response> response = nullptr)
      : RequestException(message, std::move(request), std::move(response)) {}
};

// A failure of the check itself: the built-in key cannot be loaded, a check was submitted after
// the plug-in shut down, a statement is malformed (Base64 of impossible length, a subject that is
// not an object, an expiration that is not a number, a signature that is not text).
class DomainSignatureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Seams for tests; production leaves every field at its default.
struct DomainSignatureOptions {
  // Port of the primary URL instead of the HTTPS default (the cloud simulator listens on an
  // ephemeral port).
  std::optional<int> primary_port{};
  // Transport of the HTTP client (tests trust the development CA; verification stays on).
  TransportOptions transport{};
  // Longest wait of one validate(), in seconds of `clock`.
  double validate_timeout = DOMAIN_SIGNATURE_TIMEOUT;
  // Connect and stall time-out of each fetch, in real seconds.
  long fetch_timeout = DOMAIN_SIGNATURE_TIMEOUT;
  // Seconds a host whose fetch failed is refused without another fetch: the first back-off, and
  // the longest one that repeated failures reach.
  double fetch_failure_first_backoff = DOMAIN_FETCH_FAILURE_FIRST_BACKOFF;
  double fetch_failure_memory = DOMAIN_FETCH_FAILURE_MEMORY;
  // Bounds of the fetch queue (see the constants above).
  std::size_t max_queued_fetches = MAX_QUEUED_FETCHES;
  std::size_t max_fetch_waiters = MAX_FETCH_WAITERS;
};

// One host name of a subject: the member's value ("" when it is not text) and whether it is a
// CAU name (any member but "url").
struct SubjectName {
  std::string host;
  bool cau = false;
  bool operator==(const SubjectName&) const = default;
};

class DomainSignature {
 public:
  // `server`: the fallback server, "host" or "host:port" (the configuration key "server").
  // `db` keeps the verified statements; `clock` gives reference times and validate()'s wait;
  // `config` is read by is_domain_allowed() and is_cau_check_enabled(). All three must outlive
  // the plug-in. Throws DomainSignatureError when the built-in public key is not a P-384 ECDSA key.
  DomainSignature(Bus& bus, db::Database& db, Clock& clock, const LocalConfig& config, std::string server,
                  DomainSignatureOptions options = {});
  ~DomainSignature();
  DomainSignature(const DomainSignature&) = delete;
  DomainSignature& operator=(const DomainSignature&) = delete;

  // Subscribes exit() to the bus's "exit".
  void subscribe();
  void unsubscribe();

  // True when `name` (an origin or cloud URL) is admitted for a request with the Origin header
  // `origin` (nullopt when it has none). `cau`: true to require a CAU name, false to forbid one,
  // nullopt for either; `fetch`: whether a missing statement may be downloaded. A stored record
  // answers at once on this thread; a fetch goes to the worker (see the class comment), waited
  // for at most the validation time-out: a time-out or an error of the check gives false (with a
  // warning); a timed-out fetch that has started runs on and may still store its record. Throws
  // DomainSignatureError only once exit() has shut the worker down.
  bool validate(std::optional<std::string> origin, std::string name, std::optional<bool> cau = std::nullopt,
                bool fetch = true);

  // The whole check on the calling thread: the allow list, the cached record (verified again,
  // deleted when it no longer verifies), then at most one fetch, store and read-back. Errors of
  // the database and malformed statements propagate.
  bool check_domain(const std::optional<std::string>& origin, const std::string& name, std::optional<bool> cau,
                    std::int64_t reference_time, bool fetch);
  // Verifies `signature` (Base64, characters outside the alphabet skipped) over the signed bytes
  // of `subject`, then its mandatory fields, expiry (expiration < reference_time: expired) and
  // host names. False with a log line on any refusal; DomainSignatureError for a malformed value.
  bool check_signature(std::string_view signature, const nlohmann::ordered_json& subject, std::int64_t reference_time);
  // The ("signature", "subject") values of the first statement found for `origin` at the primary
  // URL, then the fallback URL; both nullopt when none. Never raises for network or HTTP trouble:
  // it is logged, and only a "not found" answer moves on to the fallback.
  std::pair<std::optional<nlohmann::ordered_json>, std::optional<nlohmann::ordered_json>> fetch_signatures(
      std::string_view origin);
  // A GET without authorisation or redirects. The response of a 200; NotFoundError for 302, 400,
  // 401, 403, 404 and 410; HTTPError for any other status; transport errors as the client raises.
  std::shared_ptr<Response> fetch_data(const std::string& url, HeaderMap headers);

  // The members of `subject` (document order) whose names match DOMAIN_SUBJECT_NAME_PATTERN.
  static std::vector<SubjectName> iter_subject(const nlohmann::ordered_json& subject);
  // True when the configuration lists no domains, else when `host` is one of them exactly.
  bool is_domain_allowed(std::string_view host) const;
  bool is_cau_check_enabled() const;

  // The bus's exit: stops taking checks, cancels the queued ones, and lets callers waiting for the
  // fetch under way wait half a second more at most; waits for nothing itself.
  void exit();

  const std::string& server() const { return server_; }
  // The URLs that fetch_signatures() tries for `origin`, in order.
  std::vector<std::string> signature_urls(std::string_view origin) const;

 private:
  struct Job;
  void _run_worker(std::stop_token stop);
  // The worker's loop: takes queued fetches until shutdown.
  void _serve_jobs(std::stop_token stop);
  // Where a statement fetch stands.
  enum class JobState { queued, running, done, cancelled };
  // Waits for `job` as validate() may (its time-out; a short grace at shutdown) and stops waiting
  // for it: the job's state then (cancelled when the process is ending) and its error.
  JobState _wait_for(const std::shared_ptr<Job>& job, std::exception_ptr& error);
  // What the allow list or a stored record decides; nullopt when neither does (a record that no
  // longer verifies is deleted on the way).
  std::optional<bool> _decide_from_record(const std::optional<std::string>& origin, const std::string& name,
                                          const std::string& host, std::optional<bool> cau,
                                          std::int64_t reference_time);
  // Fetches, verifies and stores the statement of `origin`; true when a record was stored.
  bool _fetch_and_store(const std::string& origin, const std::string& host, std::int64_t reference_time);
  // The fetch for `origin`, queued or joined (one more waiter); null when the queue is full.
  // Caller holds jobs_mutex_.
  std::shared_ptr<Job> _join_fetch(const std::string& origin, const std::string& host, std::int64_t reference_time);
  // Whether a fetch for `fetch_host` failed lately. Caller holds jobs_mutex_.
  bool _failed_lately(const std::string& fetch_host);
  void _remember_failure(const std::string& fetch_host);
  void _forget_failure(const std::string& fetch_host);
  void _log_refusal(const std::string& name);
  // "Rejecting untrusted domain", once a minute with the count of the ones left out.
  void _log_untrusted(const std::string& host);

  Bus& bus_;
  std::string server_;
  DomainSignatureOptions options_;
  db::Database& db_;
  Clock* clock_;
  const LocalConfig& config_;
  RefusalLog untrusted_log_{*clock_, FETCH_REFUSAL_LOG_INTERVAL};
  // Raised by the destructor: a fetch under way stops within about a second instead of holding
  // the end of the process for its whole time-out.
  std::shared_ptr<std::atomic<bool>> abort_fetches_ = std::make_shared<std::atomic<bool>>(false);
  HTTPClient http_;
  std::unique_ptr<Botan::Public_Key> public_key_;  // loaded once, read-only afterwards

  // Guards queue_, fetches_, waiters_, shut_down_, failed_hosts_, the refusal log state and every
  // Job's state.
  std::recursive_mutex jobs_mutex_;
  std::condition_variable_any jobs_cv_;     // a job was queued or finished, or the worker shut down
  std::deque<std::shared_ptr<Job>> queue_;  // fetches not started yet
  std::unordered_map<std::string, std::shared_ptr<Job>> fetches_;  // queued or running, by origin
  std::size_t waiters_ = 0;                                        // callers waiting for fetches
  bool shut_down_ = false;
  // A host whose fetches failed: refused until `until` (monotonic seconds); `backoff` is the length
  // of that refusal, doubled when the next fetch after it fails too.
  struct FailedHost {
    double until = 0;
    double backoff = 0;
  };
  std::unordered_map<std::string, FailedHost> failed_hosts_;
  double last_refusal_log_ = -1e18;  // monotonic time of the last "queue full" line
  std::size_t refusals_since_log_ = 0;
  std::jthread worker_;  // last: started when everything above exists
};

// The signed bytes of a subject: compact JSON, members in the given order, no whitespace, the
// two-character escapes, every other control character and every character outside ASCII as a
// lower-case \u escape (surrogate pairs above U+FFFF), the solidus as it is.
std::string signed_subject_bytes(const nlohmann::ordered_json& subject);

}  // namespace quildo
