// SPDX-License-Identifier: Apache-2.0
#include "state/signature.hpp"

#include <botan/data_src.h>
#include <botan/ecdsa.h>
#include <botan/pubkey.h>
#include <botan/x509_key.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>

#include "build_config.hpp"
#include "const/client_const.hpp"
#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/pattern.hpp"
#include "core/text.hpp"
#include "core/thread_guard.hpp"
#include "core/thread_name.hpp"
#include "http_client/utils.hpp"
#include "settings/config.hpp"
#include "signing_key.hpp"
#include "state/db.hpp"

namespace quildo {

// Seconds that callers waiting for a fetch under way still wait once the process is ending.
constexpr double DOMAIN_SIGNATURE_EXIT_GRACE = 0.5;

namespace {

// The search resumes after the inserted value, so a value that contains the key is not expanded
// again and the loop always ends.
std::string replace_all(std::string text, std::string_view key, std::string_view value) {
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

// Base64 decoding that skips characters outside the alphabet and stops at the padding that
// completes a group; a text whose data characters cannot form whole bytes raises.
std::vector<std::uint8_t> decode_base64_lenient(std::string_view text) {
  // Maps the standard alphabet to 0..63; any other character gives -1 and is skipped at the check
  // below.
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  // quad_pos is the position within the current four-character group; left keeps the bits of the
  // previous character that are not yet in a byte.
  int quad_pos = 0;
  int pads = 0;
  unsigned left = 0;
  for (char c : text) {
    if (c == '=') {
      // A '=' ends decoding only once it completes a group that holds at least two data
      // characters: two pads after two data characters, one after three. Any other '=' is ignored.
      // For "QQ==" the second '=' makes 2 + 2 = 4, and the result is the single byte 0x41.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    const int v = value_of(c);
    if (v < 0) continue;
    // A data character between '=' signs starts the pad count over.
    pads = 0;
    const unsigned bits = static_cast<unsigned>(v);
    switch (quad_pos) {
      case 0:
        left = bits;
        quad_pos = 1;
        break;
      case 1:
        // The first byte of a group is the 6 bits of the first character plus the top 2 bits of
        // the second.
        out.push_back(static_cast<std::uint8_t>((left << 2) | (bits >> 4)));
        left = bits & 0x0f;
        quad_pos = 2;
        break;
      case 2:
        out.push_back(static_cast<std::uint8_t>((left << 4) | (bits >> 2)));
        left = bits & 0x03;
        quad_pos = 3;
        break;
      default:
        out.push_back(static_cast<std::uint8_t>((left << 6) | bits));
        left = 0;
        quad_pos = 0;
        break;
    }
  }
  // A lone data character carries only 6 bits and cannot form a byte. The message counts data
  // characters as whole groups times four plus one: "QUJDR" has produced 3 bytes, so 3 / 3 * 4 + 1
  // = 5.
  if (quad_pos == 1) {
    throw DomainSignatureError("Invalid base64-encoded string: number of data characters (" +
                               std::to_string(out.size() / 3 * 4 + 1) + ") cannot be 1 more than a multiple of 4");
  }
  // Two or three data characters at the end without the padding that completes the group are
  // rejected; an unpadded "QQ" raises here.
  if (quad_pos != 0) throw DomainSignatureError("Incorrect padding");
  return out;
}

// Whether a JSON value counts as empty: null, false, zero, "", [] or {}.
bool is_empty_value(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::null:
      return true;
    case nlohmann::ordered_json::value_t::boolean:
      return !v.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
    case nlohmann::ordered_json::value_t::number_float:
      // Every number type is compared as a double, so 0, 0u and 0.0 all count as empty.
      return v.get<double>() == 0;
    case nlohmann::ordered_json::value_t::string:
      return v.get_ref<const std::string&>().empty();
    case nlohmann::ordered_json::value_t::array:
    case nlohmann::ordered_json::value_t::object:
      return v.empty();
    // Discarded and binary values are never empty.
    default:
      return false;
  }
}

// Whether a subject member's name matches DOMAIN_SUBJECT_NAME_PATTERN. Byte mode: \w stays ASCII
// and the letter case rule applies to ASCII letters only; "$" is the very end of the name.
bool is_subject_name(std::string_view name) {
  // Built once, on the first call; C++ initialises a function-local static only once, even when
  // several threads call at the same time.
  static const Pattern pattern(DOMAIN_SUBJECT_NAME_PATTERN,
                               {.caseless = true, .dollar_end_only = true, .unicode = false});
  return pattern.matches(name);
}

std::unique_ptr<Botan::Public_Key> load_public_key(const std::string& pem) {
  std::unique_ptr<Botan::Public_Key> key;
  try {
    Botan::DataSource_Memory source(pem);
    // The raw pointer returned by load_key is owned by the unique_ptr from here on.
    key.reset(Botan::X509::load_key(source));
  } catch (const std::exception& e) {
    // Parse errors of any kind become DomainSignatureError, so the constructor fails with that one
    // type.
    throw DomainSignatureError(std::string("the built-in public key cannot be loaded: ") + e.what());
  }
  const auto* ecdsa = dynamic_cast<const Botan::ECDSA_PublicKey*>(key.get());
  // Only an ECDSA key on secp384r1 is accepted, the curve that the SHA-384 verifier in
  // check_signature is set up for.
  if (ecdsa == nullptr || ecdsa->domain() != Botan::EC_Group("secp384r1")) {
    throw DomainSignatureError("the built-in public key is not an ECDSA P-384 key");
  }
  return key;
}

}  // namespace

std::string signed_subject_bytes(const nlohmann::ordered_json& subject) {
  // Compact form; with ensure_ascii the writer escapes everything outside printable ASCII with
  // lower-case hexadecimal digits and keeps the two-character escapes and the solidus.
  return subject.dump(-1, ' ', true);
}

// ---- the worker's queue -------------------------------------------------------------------------

// One fetch of an origin's statement, shared by every caller that waits for it.
struct DomainSignature::Job {
  using State = JobState;
  std::string origin;
  std::string host;        // the host of the first caller's name, for the log
  std::string fetch_host;  // the host that the statement comes from, for the failure memory
  // The time at which statements must still be valid, taken from the caller that created the job.
  std::int64_t reference_time = 0;
  // Guarded by jobs_mutex_.
  State state = State::queued;
  // The callers currently in _wait_for on this job; when it drops to 0 while the job is still
  // queued, the job is dropped.
  std::size_t waiters = 0;
  // True when the fetch stored a statement in the database.
  bool stored = false;
  // The fetch's exception, handed to every waiter and rethrown in validate.
  std::exception_ptr error;
};

DomainSignature::DomainSignature(Bus& bus, db::Database& db, Clock& clock, const LocalConfig& config,
                                 std::string server, DomainSignatureOptions options)
    : bus_(bus),
      server_(std::move(server)),
      options_(std::move(options)),
      db_(db),
      clock_(&clock),
      config_(config),
      http_(nullptr, /*allow_redirects=*/false,
            [this] {
              // Works on a copy of the configured transport options.
              TransportOptions transport = options_.transport;
              // A statement server that stops sending fails the fetch as a slow connect would.
              transport.low_speed_time = options_.fetch_timeout;
              // The transport shares the abort flag, so the destructor can cut a fetch that is
              // already running.
              transport.abort = abort_fetches_;
              return transport;
            }()),
      public_key_(load_public_key(build::PUBLIC_KEY_PEM)) {
  // Started in the body, after every member has been initialised, because the worker uses them at
  // once.
  worker_ = std::jthread([this](std::stop_token stop) { _run_worker(std::move(stop)); });
  // Named from here as well, so the name is in place once the constructor returns (macOS lets a
  // thread name only itself: there the worker's own call does it).
  name_thread(worker_.native_handle(), DOMAIN_SIGNATURE_THREAD_NAME);
}

DomainSignature::~DomainSignature() {
  // Leaves the bus first, so no exit event can arrive from there while the object is being torn
  // down.
  unsubscribe();
  // Cancels queued jobs and wakes every waiter.
  exit();
  // Aborts a fetch that is already running, so the join does not wait for the network.
  abort_fetches_->store(true);
  worker_.request_stop();
  // Joining in the body guarantees the worker has stopped before any member is destroyed.
  if (worker_.joinable()) worker_.join();
}

void DomainSignature::subscribe() {
  // Registered with this object as its key, which is what unsubscribe removes.
  bus_.subscribe("exit", this, [this] { exit(); });
}

void DomainSignature::unsubscribe() { bus_.unsubscribe("exit", this); }

void DomainSignature::exit() {
  {
    std::lock_guard lock(jobs_mutex_);
    // From now on validate refuses new checks.
    shut_down_ = true;
    // Only queued jobs are cancelled; a running job finishes and its waiters are handled in
    // _wait_for.
    for (const auto& job : queue_) {
      job->state = Job::State::cancelled;
      fetches_.erase(job->origin);
    }
    queue_.clear();
  }
  // Wakes the worker so that it returns, and the waiters so that they see the shutdown.
  jobs_cv_.notify_all();
}

void DomainSignature::_run_worker(std::stop_token stop) {
  name_this_thread(DOMAIN_SIGNATURE_THREAD_NAME);
  // Fetches catch their own errors; anything else that escapes is logged and the worker goes on
  // with the queue after a second, until shutdown.
  guard_thread_body(
      DOMAIN_SIGNATURE_THREAD_NAME, [&] { _serve_jobs(stop); },
      [&] {
        std::unique_lock lock(jobs_mutex_);
        // Pauses one second before serving again, returning early on shutdown or a stop request;
        // the return value tells the guard whether to go on.
        jobs_cv_.wait_for(lock, stop, std::chrono::seconds(1), [this] { return shut_down_; });
        return !shut_down_ && !stop.stop_requested();
      });
}

void DomainSignature::_serve_jobs(std::stop_token stop) {
  while (true) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(jobs_mutex_);
      // The wait also returns when a stop is requested; serving ends only when the queue is empty
      // at that point.
      jobs_cv_.wait(lock, stop, [this] { return shut_down_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = queue_.front();
      queue_.pop_front();
      // A running job is no longer in the queue, so neither exit nor the last waiter leaving can
      // cancel or remove it.
      job->state = Job::State::running;
    }
    bool stored = false;
    bool local_failure = false;  // our own database failed, not the host: nothing to remember
    std::exception_ptr error;
    try {
      stored = _fetch_and_store(job->origin, job->host, job->reference_time);
    } catch (const db::DbError&) {
      error = std::current_exception();
      local_failure = true;
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(jobs_mutex_);
      job->stored = stored;
      job->error = error;
      job->state = Job::State::done;
      // Removes the origin's entry only while it still points at this job, so an entry for another
      // job of the same origin is kept.
      if (auto it = fetches_.find(job->origin); it != fetches_.end() && it->second == job) fetches_.erase(it);
      // Success clears the host's back-off; a fetch that stored nothing or threw, other than from
      // the database, lengthens it.
      if (stored) {
        _forget_failure(job->fetch_host);
      } else if (!local_failure) {
        _remember_failure(job->fetch_host);
      }
    }
    jobs_cv_.notify_all();
  }
}

std::shared_ptr<DomainSignature::Job> DomainSignature::_join_fetch(const std::string& origin, const std::string& host,
                                                                   std::int64_t reference_time) {
  // Called with jobs_mutex_ held. The cap counts waiters across all jobs; reaching it refuses even
  // callers of an origin that is already being fetched.
  if (waiters_ >= options_.max_fetch_waiters) return nullptr;
  // operator[] inserts an empty slot when the origin is new.
  std::shared_ptr<Job>& slot = fetches_[origin];
  if (!slot) {
    if (queue_.size() >= options_.max_queued_fetches) {
      // Takes the empty slot out again, so that no null entry is left in the map when the queue is
      // full.
      fetches_.erase(origin);
      return nullptr;
    }
    slot = std::make_shared<Job>();
    slot->origin = origin;
    slot->host = host;
    slot->fetch_host = url_host(origin);
    slot->reference_time = reference_time;
    queue_.push_back(slot);
    // Wakes the worker for the new job.
    jobs_cv_.notify_all();
  }
  // Joining a job that already exists skips the queue-size check.
  ++slot->waiters;
  ++waiters_;
  return slot;
}

bool DomainSignature::_failed_lately(const std::string& fetch_host) {
  const auto it = failed_hosts_.find(fetch_host);
  // Called under jobs_mutex_; a host is refused only while the monotonic clock is before its
  // deadline.
  return it != failed_hosts_.end() && clock_->monotonic() < it->second.until;
}

void DomainSignature::_remember_failure(const std::string& fetch_host) {
  const double now = clock_->monotonic();
  const double longest = options_.fetch_failure_memory;
  // Trimming happens only when a new host would push the map past its limit.
  if (failed_hosts_.size() >= MAX_REMEMBERED_FETCH_FAILURES && !failed_hosts_.contains(fetch_host)) {
    // Hosts whose refusal ran out long ago start from the first back-off again anyway.
    std::erase_if(failed_hosts_, [&](const auto& entry) { return now - entry.second.until >= longest; });
    if (failed_hosts_.size() >= MAX_REMEMBERED_FETCH_FAILURES) {
      // If the map is still full, evicts the host whose refusal ends soonest.
      failed_hosts_.erase(
          std::min_element(failed_hosts_.begin(), failed_hosts_.end(),
                           [](const auto& a, const auto& b) { return a.second.until < b.second.until; }));
    }
  }
  FailedHost& host = failed_hosts_[fetch_host];
  // A failure soon after the last refusal ran out is one more in a row; a failure long after it
  // is a new blip.
  const bool in_a_row = host.backoff > 0 && now - host.until < std::max(host.backoff, longest);
  host.backoff = std::min(in_a_row ? 2 * host.backoff : options_.fetch_failure_first_backoff, longest);
  host.until = now + host.backoff;
}

void DomainSignature::_forget_failure(const std::string& fetch_host) { failed_hosts_.erase(fetch_host); }

void DomainSignature::_log_refusal(const std::string& name) {
  std::size_t refused = 0;
  {
    std::lock_guard lock(jobs_mutex_);
    ++refusals_since_log_;
    const double now = clock_->monotonic();
    // Every refusal is counted, but at most one line is written per interval, carrying the count
    // since the last line.
    if (now - last_refusal_log_ < FETCH_REFUSAL_LOG_INTERVAL) return;
    last_refusal_log_ = now;
    refused = refusals_since_log_;
    refusals_since_log_ = 0;
  }
  // Written after the mutex is released, so the lock is not held during logging.
  log::warn("Too many domain signatures to fetch at once; refused {} unknown domains, the latest {!r}", CTX_UTIL,
            refused, name);
}

void DomainSignature::_log_untrusted(const std::string& host) {
  // A line is written only when the rate limiter admits it; the count it returns is appended
  // through left_out_note.
  if (std::optional<std::size_t> left_out = untrusted_log_.admit("untrusted")) {
    log::error("Rejecting untrusted domain: {!r}{}", CTX_UTIL, host, left_out_note(*left_out));
  }
}

// ---- validate -------------------------------------------------------------------------------------

bool DomainSignature::validate(std::optional<std::string> origin, std::string name, std::optional<bool> cau,
                               bool fetch) {
  {
    std::lock_guard lock(jobs_mutex_);
    // After shutdown this throws instead of returning false.
    if (shut_down_) throw DomainSignatureError("cannot schedule new domain checks after shutdown");
  }
  // A statement must hold for the longest a check may take.
  const auto reference_time = static_cast<std::int64_t>(clock_->time() + DOMAIN_SIGNATURE_TIMEOUT);
  const std::string host(url_netloc(name));
  const bool has_origin = origin.has_value() && !origin->empty();

  std::shared_ptr<Job> job;
  try {
    // A stored usable record answers at once; nullopt means there is no usable record yet.
    if (std::optional<bool> decided = _decide_from_record(origin, name, host, cau, reference_time)) return *decided;
    bool refused_for_load = false;
    // Fetching needs a non-empty origin and the caller's permission.
    if (has_origin && fetch) {
      std::lock_guard lock(jobs_mutex_);
      // A host in back-off is not asked again; the name then ends up rejected as untrusted.
      if (!_failed_lately(url_host(*origin))) {
        job = _join_fetch(*origin, host, reference_time);
        refused_for_load = job == nullptr;
      }
    }
    if (refused_for_load) {
      // Said once a minute for all of them: a flood must not write a line per request.
      _log_refusal(name);
      return false;
    }
    // No job: no origin, fetching not allowed, or the host is in back-off.
    if (!job) {
      _log_untrusted(host);
      return false;
    }
  } catch (const std::exception& e) {
    log::warn("Validation of {!r} domain failed: {}", CTX_UTIL, name, e.what());
    return false;
  }

  std::exception_ptr error;
  // The wait is outside the try block; its result decides what is logged.
  switch (_wait_for(job, error)) {
    // Still queued or running when the validate timeout ran out.
    case Job::State::queued:
    case Job::State::running:
      log::warn("Validation of {!r} domain timed out", CTX_UTIL, name);
      return false;
    case Job::State::cancelled:
      log::warn("Validation of {!r} domain failed: {}", CTX_UTIL, name, "the check was cancelled");
      return false;
    case Job::State::done:
      break;
  }
  try {
    // The fetch's exception is rethrown so that each waiter logs it for its own name.
    if (error) std::rethrow_exception(error);
    // Reads the record again, now that the fetch may have stored one; nullopt means nothing usable
    // was stored.
    if (std::optional<bool> decided = _decide_from_record(origin, name, host, cau, reference_time)) return *decided;
  } catch (const std::exception& e) {
    log::warn("Validation of {!r} domain failed: {}", CTX_UTIL, name, e.what());
    return false;
  } catch (...) {
    log::warn("Validation of {!r} domain failed: {}", CTX_UTIL, name, "unknown error");
    return false;
  }
  _log_untrusted(host);
  return false;
}

DomainSignature::JobState DomainSignature::_wait_for(const std::shared_ptr<Job>& job, std::exception_ptr& error) {
  std::unique_lock lock(jobs_mutex_);
  auto finished = [&] { return job->state == Job::State::done || job->state == Job::State::cancelled; };
  // Waits up to validate_timeout on the clock, which the tests can control; shutdown ends the wait
  // early.
  clock_->wait_for(jobs_cv_, lock, options_.validate_timeout, [&] { return finished() || shut_down_; });
  // The process is ending: a fetch about to finish still answers, a hanging one holds no one.
  if (!finished() && shut_down_) clock_->wait_for(jobs_cv_, lock, DOMAIN_SIGNATURE_EXIT_GRACE, finished);
  // After shutdown any job that is not done reports cancelled, even one that is still running.
  const Job::State state = shut_down_ && job->state != Job::State::done ? Job::State::cancelled : job->state;
  error = job->error;
  // Every waiter unregisters here, whatever the outcome, so the counts used for the limits stay
  // exact.
  --job->waiters;
  --waiters_;
  if (state == Job::State::queued && job->waiters == 0) {
    // Nobody waits for it any more: it would only hold up the fetches behind it.
    job->state = Job::State::cancelled;
    // Removes the queued job and its origin entry, so a later caller creates a new job.
    queue_.erase(std::remove(queue_.begin(), queue_.end(), job), queue_.end());
    fetches_.erase(job->origin);
  }
  return state;
}

// ---- the check ------------------------------------------------------------------------------------

std::optional<bool> DomainSignature::_decide_from_record(const std::optional<std::string>& origin,
                                                         const std::string& name, const std::string& host,
                                                         std::optional<bool> cau, std::int64_t reference_time) {
  // Checked before the database, and the answer is a decided false, so a name that is not allowed
  // is never fetched.
  if (!is_domain_allowed(host)) {
    log::warn("Domain signature name is not on the allowed list", CTX_UTIL);
    return false;
  }
  const bool has_origin = origin.has_value() && !origin->empty();
  // The record is keyed by the origin when one is given, otherwise by the name.
  std::optional<db::DomainRow> record = db_.get_domain(has_origin ? *origin : name);
  if (!record) return std::nullopt;
  // Parses without exceptions; bad JSON is discarded and turned into null, which is not usable.
  nlohmann::ordered_json subject = nlohmann::ordered_json::parse(record->subject, nullptr, false);
  if (subject.is_discarded()) subject = nullptr;
  // Records signed under another public-key revision, or with a subject that is not a non-empty
  // object, are not usable.
  const bool usable = record->revision == VANTREL_PUBLIC_KEY_REVISION && subject.is_object() && !subject.empty();
  // check_signature may throw for a subject whose expiration is not a number; validate catches it
  // and logs it.
  if (usable && check_signature(record->signature, subject, reference_time)) {
    for (const SubjectName& pair : iter_subject(subject)) {
      // Members with non-string values yield an empty host and never match.
      if (pair.host.empty() || pair.host != host) continue;
      // A member whose CAU flag differs from the required one is skipped, and the next matching
      // member may still pass.
      if (is_cau_check_enabled() && cau.has_value() && *cau != pair.cau) {
        log::warn("Domain signature CAU is {}", CTX_UTIL, *cau ? "required" : "forbidden");
        continue;
      }
      return true;
    }
    log::error("Rejecting domain that is not included in the signature subject: {!r}", CTX_UTIL, host);
    return false;
  }
  // A record that is unusable, badly signed or expired is deleted, so that a fetch can store a new
  // one.
  db_.delete_domain(record->origin);
  return std::nullopt;
}

bool DomainSignature::_fetch_and_store(const std::string& origin, const std::string& host,
                                       std::int64_t reference_time) {
  auto [signature, subject] = fetch_signatures(origin);
  // A missing or empty signature or subject is a plain failure and counts against the host.
  if (!signature || !subject || is_empty_value(*signature) || is_empty_value(*subject)) return false;
  // The throw is caught by _serve_jobs and counts as a host failure.
  if (!signature->is_string()) throw DomainSignatureError("the domain signature is not text");
  if (!check_signature(signature->get<std::string>(), *subject, reference_time)) return false;
  const std::string subject_text = to_json_text(*subject);
  log::info("Accepting {!r} domain signature: {!r}", CTX_UTIL, host, subject_text);
  // Stored with the current revision under the origin, which is the key _decide_from_record looks
  // it up by.
  db_.add_domain(VANTREL_PUBLIC_KEY_REVISION, signature->get<std::string>(), subject_text, origin);
  return true;
}

bool DomainSignature::check_domain(const std::optional<std::string>& origin, const std::string& name,
                                   std::optional<bool> cau, std::int64_t reference_time, bool fetch) {
  // Same decision as validate, but synchronous: no queue, no waiter limits, no back-off.
  const std::string host(url_netloc(name));
  if (std::optional<bool> decided = _decide_from_record(origin, name, host, cau, reference_time)) return *decided;
  const bool has_origin = origin.has_value() && !origin->empty();
  if (has_origin && fetch && _fetch_and_store(*origin, host, reference_time)) {
    // The repeated check runs with fetch false, so at most one fetch happens per call.
    return check_domain(origin, name, cau, reference_time, false);
  }
  _log_untrusted(host);
  return false;
}

bool DomainSignature::check_signature(std::string_view signature, const nlohmann::ordered_json& subject,
                                      std::int64_t reference_time) {
  if (!subject.is_object()) throw DomainSignatureError("the domain signature subject is not an object");
  const std::string message = signed_subject_bytes(subject);
  // Lenient decoding can still throw DomainSignatureError for a text that cannot form whole bytes.
  const std::vector<std::uint8_t> der = decode_base64_lenient(signature);

  try {
    // The message is hashed with SHA-384 and the signature is the DER SEQUENCE of r and s.
    Botan::PK_Verifier verifier(*public_key_, "EMSA1(SHA-384)", Botan::DER_SEQUENCE);
    if (!verifier.verify_message(reinterpret_cast<const std::uint8_t*>(message.data()), message.size(), der.data(),
                                 der.size())) {
      log::warn("Domain signature is invalid for {!r} subject", CTX_UTIL, message);
      return false;
    }
  } catch (const std::exception&) {
    log::exception("Domain signature could not be verified", CTX_UTIL);
    return false;
  }

  // These fields are read only after the signature has verified over the whole subject.
  if (!subject.contains("expiration") || !subject.contains("accessUrl") || !subject.contains("url")) {
    log::warn("Domain signature is missing at least one of mandatory fields", CTX_UTIL);
    return false;
  }
  const nlohmann::ordered_json& expiration = subject["expiration"];
  if (!expiration.is_number()) throw DomainSignatureError("the domain signature expiration is not a number");
  // Exact for every integer below 2^53, far beyond any real expiration.
  const bool expired = expiration.get<double>() < static_cast<double>(reference_time);
  if (expired) {
    log::info("Domain signature is expired", CTX_UTIL);
    return false;
  }
  // One of the two URLs being non-empty is enough.
  if (is_empty_value(subject["accessUrl"]) && is_empty_value(subject["url"])) {
    log::warn("Domain signature is empty", CTX_UTIL);
    return false;
  }
  return true;
}

std::vector<SubjectName> DomainSignature::iter_subject(const nlohmann::ordered_json& subject) {
  std::vector<SubjectName> names;
  if (!subject.is_object()) return names;
  for (const auto& [member, value] : subject.items()) {
    if (!is_subject_name(member)) continue;
    // Every member whose name matches yields its string value, or an empty host for other types;
    // CAU is true for every matching member except one named exactly "url".
    names.push_back({value.is_string() ? value.get<std::string>() : std::string(), member != "url"});
  }
  return names;
}

bool DomainSignature::is_domain_allowed(std::string_view host) const {
  const auto& domains = config_.domains;
  // No list, or an empty one, allows every host.
  if (!domains || domains->empty()) return true;
  // Exact, case-sensitive comparison with the host string as given.
  return std::find(domains->begin(), domains->end(), host) != domains->end();
}

bool DomainSignature::is_cau_check_enabled() const { return config_.domain_cau_check; }

// ---- fetching -------------------------------------------------------------------------------------

std::vector<std::string> DomainSignature::signature_urls(std::string_view origin) const {
  const std::string host = url_host(origin);
  const std::string revision = std::to_string(VANTREL_PUBLIC_KEY_REVISION);
  std::string cfs_url = "https://" + host;
  // The optional port goes into the primary URL only.
  if (options_.primary_port) cfs_url += ":" + std::to_string(*options_.primary_port);
  std::string primary = replace_all(std::string(DOMAIN_SIGNATURE_URL), "{cfs_url}", cfs_url);
  primary = replace_all(std::move(primary), "{revision}", revision);
  std::string fallback = replace_all(std::string(DOMAIN_SIGNATURE_FALLBACK_URL), "{base_url}", "https://" + server_);
  fallback = replace_all(std::move(fallback), "{origin}", host);
  fallback = replace_all(std::move(fallback), "{revision}", revision);
  // The origin's own host is tried first, then the fallback on the configured server.
  return {primary, fallback};
}

std::pair<std::optional<nlohmann::ordered_json>, std::optional<nlohmann::ordered_json>>
DomainSignature::fetch_signatures(std::string_view origin) {
  for (const std::string& url : signature_urls(origin)) {
    HeaderMap headers;
    headers["User-Agent"] = get_user_agent_string();
    headers["Connection"] = "Close";
    headers["Accept"] = "application/json";
    std::shared_ptr<Response> response;
    try {
      response = fetch_data(url, std::move(headers));
    } catch (const NotFoundError& e) {
      log::warn("Did not find domain signature at {!r}: {}", CTX_UTIL, url, e.what());
      continue;
    } catch (const RequestException& e) {
      log::warn("Failed to fetch data from {!r}: {}", CTX_UTIL, url, e.what());
      // Any other request failure ends the search, and the fallback URL is not tried.
      break;
    }
    nlohmann::ordered_json document;
    try {
      document = response->json();
    } catch (const std::exception&) {
      log::warn("Failed to parse response data from {!r}", CTX_UTIL, url);
      // A body that is not JSON moves on to the next URL.
      continue;
    }
    if (!document.is_object() || !document.contains("signature") || !document.contains("subject")) {
      log::warn("Invalid domain signature value for {!r}", CTX_UTIL, url);
      continue;
    }
    // The first document that has both members wins, even if they are empty; _fetch_and_store
    // checks them afterwards.
    return {document["signature"], document["subject"]};
  }
  return {std::nullopt, std::nullopt};
}

std::shared_ptr<Response> DomainSignature::fetch_data(const std::string& url, HeaderMap headers) {
  std::shared_ptr<Response> response = http_.get(
      url, {.headers = &headers, .timeout = options_.fetch_timeout, .use_auth = false, .allow_redirects = false});
  const int status = response->status_code();
  switch (status) {
    case 200:
      return response;
    // A redirect is reported as not found, so fetch_signatures goes on to the fallback URL instead
    // of following it.
    case 302:
    case 400:
    case 401:
    case 403:
    case 404:
    case 410:
      throw NotFoundError("Server responded with " + std::to_string(status) + " status code", response->request(),
                          response);
    default:
      // Every other status raises HTTPError, carrying the request and the response.
      throw HTTPError("Server responded with " + std::to_string(status) + " error code", response->request(), response);
  }
}

}  // namespace quildo
