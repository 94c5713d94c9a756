// SPDX-License-Identifier: Apache-2.0
#include "http_client/adapters.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <istream>
#include <mutex>
#include <system_error>

#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "http_client/exceptions.hpp"

namespace quildo {

// ---- libcurl global state --------------------------------------------------------------------

namespace {
// call_once runs curl_global_init once per process; its result is kept so that every later call
// sees the same outcome.
std::once_flag curl_init_once;
CURLcode curl_init_result = CURLE_OK;
}  // namespace

// A failed initialisation is never retried: this and every later call throw the stored error.
void ensure_curl_global_init() {
  std::call_once(curl_init_once, [] { curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (curl_init_result != CURLE_OK) {
    throw HTTPClientError(std::string("libcurl initialisation failed: ") + curl_easy_strerror(curl_init_result));
  }
}

// ---- HeaderCallback --------------------------------------------------------------------------

void HeaderCallback::on_line(std::string_view raw) {
  // Only bytes below 0x80 are kept, so each byte of a UTF-8 "é" is dropped from the line.
  std::string line;
  line.reserve(raw.size());
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x80) line += c;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string::npos) return;  // the status line, the empty line ending the block
  std::string_view value = std::string_view(line).substr(colon + 1);
  static constexpr std::string_view WHITE = " \t\r\n\v\f";
  std::size_t first = value.find_first_not_of(WHITE);
  // A value made only of white space becomes empty.
  if (first == std::string_view::npos) {
    value = {};
  } else {
    // " text/html\r\n" is trimmed to "text/html".
    value = value.substr(first, value.find_last_not_of(WHITE) - first + 1);
  }
  headers.set(std::string_view(line).substr(0, colon), std::string(value));
}

// ---- SpooledBuffer ---------------------------------------------------------------------------

void SpooledBuffer::write(const char* data, std::size_t size) {
  // Writing after close() is a logic error, not a silent drop.
  if (closed_) throw std::logic_error("write to a closed response body");
  if (!file_) {
    // With max_size_ 10 and 8 bytes held, a 2-byte write stays in memory (10 ≤ 10), but a 3-byte
    // write rolls over to the file.
    if (memory_.size() + size <= max_size_) {
      memory_.append(data, size);
      return;
    }
    // Beyond the limit: move everything to an anonymous temporary file.
    FilePtr f(std::tmpfile());
    if (!f) throw std::system_error(errno, std::generic_category(), "cannot create a temporary file");
    // The bytes held in memory are written first, so the file keeps the body in arrival order.
    if (!memory_.empty() && std::fwrite(memory_.data(), 1, memory_.size(), f.get()) != memory_.size()) {
      throw std::system_error(errno, std::generic_category(), "cannot write a temporary file");
    }
    file_ = std::move(f);
    // Swapping with an empty string releases the memory's capacity, which clear() would keep.
    std::string().swap(memory_);
  }
  // After rollover, every write goes to the file.
  if (size > 0 && std::fwrite(data, 1, size, file_.get()) != size) {
    throw std::system_error(errno, std::generic_category(), "cannot write a temporary file");
  }
}

void SpooledBuffer::rewind() {
  read_pos_ = 0;
  if (file_) {
    // The flush pushes buffered writes to the file before the stream moves back to the start for
    // reading.
    std::fflush(file_.get());
    std::rewind(file_.get());
  }
}

std::size_t SpooledBuffer::read(char* buffer, std::size_t size) {
  if (closed_) return 0;
  if (file_) {
    std::size_t n = std::fread(buffer, 1, size, file_.get());
    // A short read only fails when the stream's error flag is set; at end of file it simply
    // returns fewer bytes.
    if (n < size && std::ferror(file_.get())) {
      throw std::system_error(errno, std::generic_category(), "cannot read a temporary file");
    }
    return n;
  }
  // Reading from memory advances read_pos_: with 10 bytes held, read_pos_ at 8 and size 5, n is 2.
  std::size_t n = std::min(size, memory_.size() - read_pos_);
  std::memcpy(buffer, memory_.data() + read_pos_, n);
  read_pos_ += n;
  return n;
}

void SpooledBuffer::close() {
  // Resetting the pointer closes the temporary file; afterwards write() throws and read() returns
  // 0.
  file_.reset();
  std::string().swap(memory_);
  read_pos_ = 0;
  closed_ = true;
}

// ---- DownloadFile ----------------------------------------------------------------------------

DownloadFile::DownloadFile(std::filesystem::path downloading_path) : path_(std::move(downloading_path)) {
  // "wb" creates the file or truncates an existing one.
  file_.reset(fopen_path(path_, "wb"));
  if (!file_) {
    throw std::filesystem::filesystem_error("cannot create the download file", path_,
                                            std::error_code(errno, std::generic_category()));
  }
}

void DownloadFile::write(const char* data, std::size_t size) {
  if (!file_) throw std::logic_error("write to a closed download file");
  if (size > 0 && std::fwrite(data, 1, size, file_.get()) != size) {
    throw std::filesystem::filesystem_error("cannot write the download file", path_,
                                            std::error_code(errno, std::generic_category()));
  }
}

void DownloadFile::close() {
  if (!file_) return;
  // The pointer is released before flushing, so file_ is already null if this throws: closed() is
  // then true, and nothing closes the stream a second time.
  std::FILE* f = file_.release();
  bool failed = std::fflush(f) != 0;
  int err = errno;
  // fclose runs even when the flush failed, so the stream is always released; either failure
  // throws.
  failed = (std::fclose(f) != 0) || failed;
  if (failed) {
    throw std::filesystem::filesystem_error("cannot write the download file", path_,
                                            std::error_code(err, std::generic_category()));
  }
}

// ---- CurlAdapter -----------------------------------------------------------------------------

namespace {

// Options whose failure would change what is sent or how the peer is checked stop the call.
void set_required(CURLoption option, CURLcode result) {
  // The message names the option by its numeric id.
  if (result != CURLE_OK) {
    throw HTTPClientError("Cannot set libcurl option " + std::to_string(static_cast<int>(option)) + ": " +
                          curl_easy_strerror(result));
  }
}

// Progress callback of a transfer with an abort flag: a non-zero answer stops it.
int abort_when_raised(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero answer makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

// The length 3 is given explicitly so the NUL is part of the set; a plain literal would stop at
// the NUL.
bool has_line_break(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

}  // namespace

// Both macros expect a local CURL* h in scope, which every method using them declares.
#define QUILDO_SETOPT(option, value) set_required(option, curl_easy_setopt(h, option, value))
// Tuning options: a libcurl built without them still transfers correctly.
#define QUILDO_SETOPT_OPTIONAL(option, value) (void)curl_easy_setopt(h, option, value)

CurlAdapter::CurlAdapter(std::shared_ptr<const OAuth2> auth, bool allow_redirects, const TransportOptions& transport)
    : auth_(std::move(auth)), allow_redirects_(allow_redirects), transport_(transport) {
  // Global initialisation must come before the first curl_easy_init.
  ensure_curl_global_init();
  handle_.reset(curl_easy_init());
  if (!handle_) throw HTTPClientError("Cannot create a libcurl handle");
}

int CurlAdapter::response_code() const {
  long code = 0;
  // When libcurl cannot report the response code, 0 is returned, the same as when no response
  // arrived.
  if (curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return 0;
  return static_cast<int>(code);
}

// self is this, set through CURLOPT_HEADERDATA. Exceptions must not cross back into libcurl's C
// code, so all of them are caught.
std::size_t CurlAdapter::_on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto* adapter = static_cast<CurlAdapter*>(self);
  try {
    adapter->response_->header_callback_->on_line(std::string_view(data, size * count));
    return size * count;
  } catch (...) {
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  }
}

std::size_t CurlAdapter::_on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto* adapter = static_cast<CurlAdapter*>(self);
  // The count grows before the check: with a limit of 100, chunks of 60 and 50 bytes total 110,
  // and the second chunk is refused without being written.
  adapter->body_bytes_ += size * count;
  if (adapter->max_body_bytes_ && adapter->body_bytes_ > *adapter->max_body_bytes_) {
    adapter->body_too_long_ = true;
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  }
  try {
    adapter->response_->_sink().write(data, size * count);
    return size * count;
  } catch (...) {
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  }
}

std::size_t CurlAdapter::_on_read(char* data, std::size_t size, std::size_t count, void* self) {
  auto* adapter = static_cast<CurlAdapter*>(self);
  std::istream& in = *adapter->upload_;
  // libcurl passes a buffer of size*count bytes to fill.
  in.read(data, static_cast<std::streamsize>(size * count));
  std::streamsize n = in.gcount();
  // Zero bytes at end of file ends the upload; zero bytes without end of file, or a bad stream,
  // aborts it.
  if (in.bad() || (n == 0 && !in.eof())) return CURL_READFUNC_ABORT;
  return static_cast<std::size_t>(n);
}

void CurlAdapter::_set_post_body(const RequestData& data) {
  CURL* h = handle_.get();
  if (const auto* json = std::get_if<nlohmann::ordered_json>(&data)) {
    // The JSON is kept as text in post_text_ so it outlives the transfer.
    post_text_ = to_json_text(*json);
  } else if (const auto* text = std::get_if<std::string>(&data)) {
    post_text_ = *text;
  } else if (const auto* stream = std::get_if<std::shared_ptr<std::istream>>(&data); stream && *stream) {
    std::istream& in = **stream;
    // Clearing the flags first lets the seeks work on a stream already read by an earlier attempt.
    in.clear();
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size < 0 || !in) throw HTTPClientError("The upload stream cannot be sized");
    // The pointer is not owned; the shared_ptr in the request data keeps the stream alive.
    upload_ = stream->get();
    // The _LARGE form: a long is 32 bits on Windows and bodies may exceed 2 GiB.
    QUILDO_SETOPT(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    QUILDO_SETOPT(CURLOPT_READFUNCTION, &CurlAdapter::_on_read);
    QUILDO_SETOPT(CURLOPT_READDATA, this);
    // With no POSTFIELDS set, libcurl reads the body through the read callback.
    return;
  }
  // A map, a text, or no body at all (an empty POST).
  QUILDO_SETOPT(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_text_.size()));
  QUILDO_SETOPT(CURLOPT_POSTFIELDS, post_text_.c_str());
}

CURLcode CurlAdapter::perform(Request& request, Response& response) {
  CURL* h = handle_.get();
  // The callbacks reach the response through this pointer, which is only valid during this call.
  response_ = &response;
  QUILDO_SETOPT(CURLOPT_ERRORBUFFER, error_buffer_);
  _set_connection_options();
  _set_headers(request);
  _set_target(request);
  if (request.http_method_ == HTTPMethods::POST) {
    QUILDO_SETOPT(CURLOPT_POST, 1L);
    _set_post_body(request.data_);
  }

  // The buffer is emptied so that the text of an earlier call is not reported as this call's
  // error.
  error_buffer_[0] = '\0';
  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    message_ = error_buffer_[0] != '\0' ? std::string(error_buffer_) : std::string(curl_easy_strerror(code));
  }
  // The limit message replaces libcurl's text whether the write callback refused the body or
  // libcurl refused an announced length through CURLOPT_MAXFILESIZE_LARGE.
  if (body_too_long_ || (code == CURLE_FILESIZE_EXCEEDED && max_body_bytes_)) {
    message_ = "The response body exceeds " + std::to_string(*max_body_bytes_) + " bytes";
  }
  // Both pointers are cleared so that nothing refers to the request or response after return.
  upload_ = nullptr;
  response_ = nullptr;
  return code;
}

void CurlAdapter::_set_connection_options() {
  CURL* h = handle_.get();
  // TLS: the peer's certificate and name are always verified.
  QUILDO_SETOPT(CURLOPT_SSL_VERIFYHOST, 2L);
  QUILDO_SETOPT(CURLOPT_SSL_VERIFYPEER, 1L);
  QUILDO_SETOPT_OPTIONAL(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
  // libcurl copies string options other than POSTFIELDS, so the temporary path string may end
  // here.
  if (transport_.ca_file) QUILDO_SETOPT(CURLOPT_CAINFO, transport_.ca_file->string().c_str());
  QUILDO_SETOPT(CURLOPT_ACCEPT_ENCODING, "gzip");
  // Names resolve to IPv4 addresses only.
  QUILDO_SETOPT(CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  QUILDO_SETOPT_OPTIONAL(CURLOPT_TCP_KEEPALIVE, 1L);
  QUILDO_SETOPT_OPTIONAL(CURLOPT_TCP_KEEPIDLE, TCP_KEEPALIVE_IDLE);
  QUILDO_SETOPT_OPTIONAL(CURLOPT_TCP_KEEPINTVL, TCP_KEEPALIVE_INTERVAL);
  if (transport_.abort) {
    // libcurl calls this at least once a second, also while it waits for a silent peer.
    QUILDO_SETOPT(CURLOPT_XFERINFOFUNCTION, &abort_when_raised);
    // libcurl takes a void*; the callback only loads the flag.
    QUILDO_SETOPT(CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(transport_.abort.get()));
    QUILDO_SETOPT(CURLOPT_NOPROGRESS, 0L);
  } else {
    // With progress off, the abort callback is never called.
    QUILDO_SETOPT(CURLOPT_NOPROGRESS, 1L);
  }
}

void CurlAdapter::_set_headers(Request& request) {
  CURL* h = handle_.get();
  // The request's own copy, with the authorisation added.
  if (request.use_auth_ && auth_) auth_->apply(request.headers_);
  // With SEPARATE, these headers go only to the server and not to a proxy.
  QUILDO_SETOPT(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  // The list is rebuilt for each perform(); it is a member because libcurl uses it during the
  // transfer.
  header_list_.reset();
  for (const auto& [name, value] : request.headers_) {
    // A line break would let a value (a token from the browser, say) add headers of its own.
    if (has_line_break(name) || has_line_break(value) || name.find(':') != std::string::npos) {
      throw HTTPClientError("Invalid header " + log::quote(name));
    }
    std::string line = name + ": " + value;
    // For a non-empty list, curl_slist_append returns the same head. The old pointer is therefore
    // released rather than freed before grown is adopted. On failure, the unique_ptr still owns
    // the previous list.
    curl_slist* grown = curl_slist_append(header_list_.get(), line.c_str());
    if (grown == nullptr) throw HTTPClientError("Out of memory building the request headers");
    (void)header_list_.release();
    header_list_.reset(grown);
  }
  QUILDO_SETOPT(CURLOPT_HTTPHEADER, header_list_.get());
}

void CurlAdapter::_set_target(const Request& request) {
  CURL* h = handle_.get();
  if (transport_.proxy) {
    QUILDO_SETOPT(CURLOPT_PROXY, transport_.proxy->host.c_str());
    QUILDO_SETOPT(CURLOPT_PROXYPORT, transport_.proxy->port);
    QUILDO_SETOPT(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
  }
  // The cookie text is handed to the cookie engine as one line of a cookie file; libcurl
  // stores no cookie from "name=value; ..." text, so no Cookie header goes out. The cloud
  // authenticates these requests by the "Authorization" header.
  if (request.cookies_) QUILDO_SETOPT(CURLOPT_COOKIELIST, request.cookies_->c_str());

  QUILDO_SETOPT(CURLOPT_HEADERFUNCTION, &CurlAdapter::_on_header);
  QUILDO_SETOPT(CURLOPT_HEADERDATA, this);
  QUILDO_SETOPT(CURLOPT_URL, request.url_.c_str());
  // MAXREDIRS only matters when redirects are followed.
  QUILDO_SETOPT(CURLOPT_FOLLOWLOCATION, allow_redirects_ ? 1L : 0L);
  QUILDO_SETOPT(CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  // Without NOSIGNAL, libcurl may use signals for timeouts, which a program with several threads
  // cannot allow.
  QUILDO_SETOPT(CURLOPT_NOSIGNAL, 1L);
  // A timeout of 0 or less falls back to CONNECTION_TIMEOUT; this bounds only the connect phase.
  QUILDO_SETOPT(CURLOPT_CONNECTTIMEOUT, request.timeout_ > 0 ? request.timeout_ : CONNECTION_TIMEOUT);
  // The transfer stops if it stays below low_speed_limit bytes per second for low_speed_time
  // seconds.
  QUILDO_SETOPT(CURLOPT_LOW_SPEED_LIMIT, transport_.low_speed_limit);
  QUILDO_SETOPT(CURLOPT_LOW_SPEED_TIME, transport_.low_speed_time);
  // The counters are reset for each transfer, so one call's bytes do not count against the next.
  body_bytes_ = 0;
  body_too_long_ = false;
  if (max_body_bytes_) {
    // Refuses an announced length at once; the write callback bounds what actually arrives.
    QUILDO_SETOPT(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*max_body_bytes_));
  }
  QUILDO_SETOPT(CURLOPT_WRITEFUNCTION, &CurlAdapter::_on_body);
  QUILDO_SETOPT(CURLOPT_WRITEDATA, this);
}

#undef QUILDO_SETOPT
#undef QUILDO_SETOPT_OPTIONAL

}  // namespace quildo
