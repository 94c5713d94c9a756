// SPDX-License-Identifier: Apache-2.0
// Owner-only folders and files of Linux and macOS: created with mode 0700 / 0600, and the group's
// and others' bits cleared on what is found wider.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/owner_only.hpp"

namespace quildo {

namespace {

constexpr mode_t FOLDER_MODE = S_IRWXU;
constexpr mode_t FILE_MODE = S_IRUSR | S_IWUSR;
constexpr mode_t OTHERS_BITS = S_IRWXG | S_IRWXO;

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int err) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// Closes a descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

OwnerOnly ensure_owner_only_folder(const std::filesystem::path& folder) {
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path());
  if (::mkdir(folder.c_str(), FOLDER_MODE) == 0) {
    // The umask may have taken bits of the owner's own: set the mode exactly.
    if (::chmod(folder.c_str(), FOLDER_MODE) != 0) fail("cannot set the permissions of", folder, errno);
    return OwnerOnly::created;
  }
  if (errno != EEXIST) fail("cannot create the folder", folder, errno);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) fail("cannot read the permissions of", folder, errno);
  if (!S_ISDIR(st.st_mode)) fail("not a folder:", folder, ENOTDIR);
  if ((st.st_mode & OTHERS_BITS) == 0) return OwnerOnly::kept;
  if (::chmod(folder.c_str(), st.st_mode & 07700) != 0) fail("cannot set the permissions of", folder, errno);
  return OwnerOnly::tightened;
}

OwnerOnly ensure_owner_only_file(const std::filesystem::path& file) {
  Fd created{::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE)};
  if (created.fd >= 0) {
    if (::fchmod(created.fd, FILE_MODE) != 0) fail("cannot set the permissions of", file, errno);
    return OwnerOnly::created;
  }
  if (errno != EEXIST) fail("cannot create the file", file, errno);
  // O_PATH would do on Linux alone; a read-only open works on both systems and never follows a
  // link, so a planted link cannot make us change the permissions of its target.
  Fd found{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (found.fd < 0) fail("cannot open the file", file, errno);
  struct stat st {};
  if (::fstat(found.fd, &st) != 0) fail("cannot read the permissions of", file, errno);
  if ((st.st_mode & OTHERS_BITS) == 0) return OwnerOnly::kept;
  if (::fchmod(found.fd, st.st_mode & 07700) != 0) fail("cannot set the permissions of", file, errno);
  return OwnerOnly::tightened;
}

}  // namespace quildo
