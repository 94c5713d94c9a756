// SPDX-License-Identifier: Apache-2.0
// Folder faults for the edit tests on Linux: a sub-folder too deep to open by its path, and a
// folder that refuses every change (even root's).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/test_support.hpp"

namespace quildo::testing {

// A sub-folder "deep" of `parent` holding a chain of folders, with a document at its bottom, whose
// path is too long to open: a folder no walk by path can read, even as root. Built with relative
// calls; removed (by `rm -rf`, which walks relatively) by remove() or at the end.
class DeepFolder {
 public:
  explicit DeepFolder(const std::filesystem::path& parent) : top_(parent / "deep") {
    std::filesystem::create_directory(top_);
    int fd = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY);
    const std::string segment(200, 'd');
    for (int i = 0; i < 25 && fd >= 0; ++i) {
      ::mkdirat(fd, segment.c_str(), 0700);
      const int inner = ::openat(fd, segment.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = inner;
    }
    if (fd >= 0) {
      const int file = ::openat(fd, "buried.docx", O_WRONLY | O_CREAT, 0600);
      if (file >= 0) ::close(file);
      ::close(fd);
    }
  }
  ~DeepFolder() { remove(); }
  DeepFolder(const DeepFolder&) = delete;
  DeepFolder& operator=(const DeepFolder&) = delete;
  void remove() { [[maybe_unused]] const int rc = std::system(("rm -rf '" + top_.string() + "'").c_str()); }

 private:
  std::filesystem::path top_;
};

// Marks a folder immutable for the object's life: nothing in it can be removed or added, even by
// root. ok() is false where the file system or the privileges do not allow it.
class ImmutableFolder {
 public:
  explicit ImmutableFolder(const std::filesystem::path& folder) : folder_(folder) {
    ok_ = set_immutable(folder_, true);
  }
  ~ImmutableFolder() {
    if (ok_) set_immutable(folder_, false);
  }
  ImmutableFolder(const ImmutableFolder&) = delete;
  ImmutableFolder& operator=(const ImmutableFolder&) = delete;
  bool ok() const { return ok_; }

 private:
  std::filesystem::path folder_;
  bool ok_ = false;
};

}  // namespace quildo::testing
