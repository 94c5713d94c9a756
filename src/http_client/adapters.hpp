// SPDX-License-Identifier: Apache-2.0
// The libcurl side of one call: the easy handle with its options (CurlAdapter), the collector of
// response header lines (HeaderCallback) and the body sinks (a spooled buffer or a download file).
//
// Every object here belongs to one call and is used by one thread at a time.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http_client/client.hpp"

namespace quildo {

// Makes libcurl's global initialisation happen once per process, before the first handle.
void ensure_curl_global_init();

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Receives every response header line (also of redirects and interim responses) into `headers`:
// the text before the first ":" is the name, the rest trimmed of white space the value; lines
// without ":" are ignored; bytes outside ASCII are dropped.
class HeaderCallback {
 public:
  void on_line(std::string_view line);
  CaseInsensitiveDict headers;
};

// Where a response body goes: written during the transfer, read back once afterwards.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Appends bytes; throws on failure (a full disk).
  virtual void write(const char* data, std::size_t size) = 0;
  // Back to the start for reading.
  virtual void rewind() = 0;
  // Reads up to `size` bytes; 0 at the end.
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
  // Releases memory and files; reading afterwards yields nothing.
  virtual void close() = 0;
  virtual bool closed() const = 0;
};

// Keeps up to `max_size` bytes in memory and moves everything to an anonymous temporary file
// (deleted by the system when closed) once the body grows beyond that.
class SpooledBuffer : public BodySink {
 public:
  explicit SpooledBuffer(std::size_t max_size = MEGABYTE) : max_size_(max_size) {}
  void write(const char* data, std::size_t size) override;
  void rewind() override;
  std::size_t read(char* buffer, std::size_t size) override;
  void close() override;
  bool closed() const override { return closed_; }
  bool rolled_over() const { return file_ != nullptr; }

 private:
  std::size_t max_size_;
  std::string memory_;
  std::size_t read_pos_ = 0;
  FilePtr file_;
  bool closed_ = false;
};

// A download: the body goes to "<path>.downloading", created or truncated when opened.
class DownloadFile : public BodySink {
 public:
  // Throws std::filesystem::filesystem_error when the file cannot be created.
  explicit DownloadFile(std::filesystem::path downloading_path);
  void write(const char* data, std::size_t size) override;
  void rewind() override {}
  std::size_t read(char*, std::size_t) override { return 0; }
  // Flushes and closes; throws std::filesystem::filesystem_error when the data cannot be written.
  void close() override;
  bool closed() const override { return file_ == nullptr; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  FilePtr file_;
};

// One libcurl easy handle and the state of the transfer that runs on it.
class CurlAdapter {
 public:
  CurlAdapter(std::shared_ptr<const OAuth2> auth, bool allow_redirects, const TransportOptions& transport);
  CurlAdapter(const CurlAdapter&) = delete;
  CurlAdapter& operator=(const CurlAdapter&) = delete;

  // Sets every option for `request` and runs the transfer into `response`. Returns libcurl's
  // result code; message() then holds its text.
  CURLcode perform(Request& request, Response& response);
  const std::string& message() const { return message_; }
  // Bounds the body of the next perform(); see RequestOptions::max_body_bytes.
  void set_max_body_bytes(std::optional<std::uint64_t> max) { max_body_bytes_ = max; }
  // CURLINFO_RESPONSE_CODE: the status of the last response, 0 when none arrived.
  int response_code() const;

 private:
  static std::size_t _on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t _on_body(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t _on_read(char* data, std::size_t size, std::size_t count, void* self);
  void _set_post_body(const RequestData& data);
  // The options of perform(), in three groups: the connection (TLS, keep-alive, abort), the
  // request's headers, and where it goes and how its answer is read.
  void _set_connection_options();
  void _set_headers(Request& request);
  void _set_target(const Request& request);

  std::unique_ptr<CURL, CurlDeleter> handle_;
  std::unique_ptr<curl_slist, SlistDeleter> header_list_;
  std::shared_ptr<const OAuth2> auth_;
  bool allow_redirects_;
  TransportOptions transport_;
  std::string post_text_;           // CURLOPT_POSTFIELDS is not copied: kept for the transfer
  std::istream* upload_ = nullptr;  // stream body being read
  Response* response_ = nullptr;    // during perform()
  std::optional<std::uint64_t> max_body_bytes_;
  std::uint64_t body_bytes_ = 0;  // received so far in perform()
  bool body_too_long_ = false;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  std::string message_;
};

}  // namespace quildo
