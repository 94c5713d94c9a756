// SPDX-License-Identifier: Apache-2.0
// A size-rotated log file: before a record is written, if the file is not empty and its size plus
// the record reaches MAX_LOG_FILE_SIZE, "name.4" becomes "name.5" (an old "name.5" is deleted),
// ..., the file becomes "name.1" and a new empty file takes the record.
//
// Safe for concurrent use: each record is written whole under the sink's lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

namespace quildo::log {

class RotatingFileSink {
 public:
  // With `delay`, the file is created only when the first record arrives.
  RotatingFileSink(std::filesystem::path path, bool delay, std::uintmax_t max_bytes = 5 * 1024 * 1024,
                   int backup_count = 5);
  RotatingFileSink(const RotatingFileSink&) = delete;
  RotatingFileSink& operator=(const RotatingFileSink&) = delete;

  // Writes `text` and a line ending, each line of it ended by the system's line ending (LINE_END).
  // Throws std::system_error when the file cannot be opened.
  void write(std::string_view text);
  const std::filesystem::path& path() const { return path_; }

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  void _open();
  void _rollover();

  const std::filesystem::path path_;
  const std::uintmax_t max_bytes_;
  const int backup_count_;
  std::mutex file_mutex_;  // guards file_ and size_
  std::unique_ptr<std::FILE, FileCloser> file_;
  std::uintmax_t size_ = 0;
};

}  // namespace quildo::log
