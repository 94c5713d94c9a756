// SPDX-License-Identifier: Apache-2.0
#include "core/log_sink.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include "core/log_stream.hpp"
#include "core/util.hpp"

namespace quildo::log {

// Without `delay` the file is opened here, so a folder that cannot take it makes the constructor
// throw std::system_error; the lock is taken because _open() touches file_ and size_.
RotatingFileSink::RotatingFileSink(std::filesystem::path path, bool delay, std::uintmax_t max_bytes, int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
  if (!delay) {
    std::lock_guard<std::mutex> guard(file_mutex_);
    _open();
  }
}

// Caller holds file_mutex_. Binary append keeps LINE_END's bytes as written, and size_ starts at
// the existing length, so an old file near the limit rolls over on its next record; a failed ftell
// counts as 0.
void RotatingFileSink::_open() {
  std::FILE* f = fopen_path(path_, "ab");
  if (f == nullptr) throw std::system_error(errno, std::generic_category(), "cannot open " + path_.string());
  file_.reset(f);
  std::fseek(f, 0, SEEK_END);
  const long pos = std::ftell(f);
  size_ = pos > 0 ? static_cast<std::uintmax_t>(pos) : 0;
}

void RotatingFileSink::_rollover() {
  file_.reset();
  std::error_code ec;
  auto backup = [this](int n) { return std::filesystem::path(path_.string() + "." + std::to_string(n)); };
  // Highest first, so each backup moves before its name is reused; with backup_count_ 5 the old
  // name.5 is deleted and name.4 takes its place. Errors stay in ec.
  for (int i = backup_count_ - 1; i >= 1; --i) {
    if (std::filesystem::exists(backup(i), ec)) {
      std::filesystem::remove(backup(i + 1), ec);
      std::filesystem::rename(backup(i), backup(i + 1), ec);
    }
  }
  // Covers backup_count_ 1, where the loop never runs.
  std::filesystem::remove(backup(1), ec);
  std::filesystem::rename(path_, backup(1), ec);
  _open();
}

void RotatingFileSink::write(std::string_view text) {
  std::string record;
  record.reserve(text.size() + LINE_END.size());
  for (const char c : text) {
    if (c == '\n') {
      record += LINE_END;
    } else {
      record.push_back(c);
    }
  }
  record += LINE_END;
  std::lock_guard<std::mutex> guard(file_mutex_);
  if (!file_) _open();
  // size_ > 0 lets an oversized record go into an empty file instead of rolling over endlessly.
  // Example: 50 bytes held plus a 50-byte record reaches a limit of 100, so rollover comes first.
  if (size_ > 0 && size_ + record.size() >= max_bytes_) _rollover();
  const std::size_t n = std::fwrite(record.data(), 1, record.size(), file_.get());
  std::fflush(file_.get());
  size_ += n;
}

}  // namespace quildo::log
