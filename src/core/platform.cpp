// SPDX-License-Identifier: Apache-2.0
// Platform: the shared parts of the open-file test (the cached listing) and of the facts.
#include "core/platform.hpp"

#include <exception>
#include <utility>

#include "const/client_const.hpp"
#include "core/log.hpp"
#include "core/util.hpp"

namespace quildo {

Platform::Platform(double timeout, Clock& clock, std::optional<std::filesystem::path> temp_folder)
    : timeout_(timeout), clock_(clock), temp_folder_(std::move(temp_folder)) {}

std::optional<double> Platform::last_load() const {
  std::lock_guard<std::mutex> guard(listing_mutex_);
  return last_load_;
}

std::unordered_set<std::string> Platform::listing() const {
  std::lock_guard<std::mutex> guard(listing_mutex_);
  return lsof_;
}

const std::string& Platform::get_bitness() const {
  static const std::string bitness = sizeof(void*) == 8 ? "64bit" : "32bit";
  return bitness;
}

void Platform::set_temp_folder(std::filesystem::path folder) {
  std::lock_guard<std::mutex> guard(listing_mutex_);
  temp_folder_ = std::move(folder);
  last_load_.reset();
}

std::string Platform::canonical_real_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::weakly_canonical(path, ec);
  if (ec) real = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) real = path.lexically_normal();
  return canonical_path(real.string());
}

void Platform::load() {
  std::lock_guard<std::mutex> guard(listing_mutex_);
  const double now = clock_.monotonic();
  if (last_load_ && now - *last_load_ <= timeout_) return;
  std::unordered_set<std::string> files;
  try {
    if (temp_folder_) files = list_open_files(canonical_real_path(*temp_folder_));
  } catch (const std::exception& e) {
    // An empty listing makes every file count as closed until the next one; that is the same
    // answer a listing with no holders gives.
    log::error("OSError occured while listing open files. Original exception: {}", CTX_UTIL, e.what());
  }
  lsof_ = std::move(files);
  last_load_ = now;
}

bool Platform::_is_file_locked_listing(const std::filesystem::path& path) {
  load();
  const std::string key = canonical_real_path(path);
  std::lock_guard<std::mutex> guard(listing_mutex_);
  return lsof_.count(key) != 0;
}

}  // namespace quildo
