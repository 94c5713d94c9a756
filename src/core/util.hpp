// SPDX-License-Identifier: Apache-2.0
// File helpers: a stat that repairs bad timestamps, streamed content digests, a copy that hashes
// what it writes, path canonicalisation, timestamp text, opening a file with its desktop
// application.
//
// Every function here is stateless and may be called from any thread. The platform variants
// live in util_posix.cpp / util_linux.cpp / util_mac.cpp / util_win.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quildo {

// Read buffer of digests and copies.
inline constexpr std::size_t CHECKSUM_BUFFER_SIZE = 131072;
inline constexpr std::string_view DEFAULT_CHECKSUM_ALGO = "SHA-224";

// The first ten fields of a stat record, in the operating system's order. The three times are
// whole seconds since the Unix epoch and never below 1. (The time fields are not called
// st_atime/st_mtime/st_ctime because <sys/stat.h> defines those names as macros.)
// On Windows `ctime` is the creation time.
struct StatResult {
  std::uint32_t mode = 0;
  std::uint64_t ino = 0;
  std::uint64_t dev = 0;
  std::uint64_t nlink = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int64_t st_size = 0;
  std::int64_t atime = 0;
  std::int64_t mtime = 0;
  std::int64_t ctime = 0;

  bool operator==(const StatResult&) const = default;
};

// Stats `path` (following symbolic links). A time below 1 is logged ("Fixing mtime for ..."),
// replaced by the current whole second and written back to the file, so the next stat agrees.
// Throws std::system_error when the file cannot be stat'ed or the repaired times cannot be
// written back.
StatResult sanitized_stat(const std::filesystem::path& path);

// Sets the access and modification times of `path` (whole seconds since the Unix epoch). Throws
// std::system_error when they cannot be set.
void set_file_times(const std::filesystem::path& path, std::int64_t atime, std::int64_t mtime);

// `mtime` of sanitized_stat(path); throws like it.
std::int64_t get_lastmtime(const std::filesystem::path& path);

// Lower-case hex digest of the file's bytes, read in CHECKSUM_BUFFER_SIZE blocks. `algo` is a
// digest name such as "SHA-224" (default) or "MD5". Returns "" when the file cannot be opened
// or read. Throws std::invalid_argument for an unknown digest name.
std::string get_checksum(const std::filesystem::path& path, std::string_view algo = DEFAULT_CHECKSUM_ALGO);

// Copies `src` to `dst` in blocks of `chunk` bytes and returns the lower-case hex digest of
// exactly the bytes written. Throws std::ios_base::failure when reading or writing fails and
// std::invalid_argument for an unknown digest name or a zero chunk.
std::string copyfileobj2(std::istream& src, std::ostream& dst, std::size_t chunk = CHECKSUM_BUFFER_SIZE,
                         std::string_view algo = DEFAULT_CHECKSUM_ALGO);

// "YYYY-MM-DD HH:MM:SS.ffffff" in UTC (microseconds, always six digits); nullopt for 0.
// Throws std::invalid_argument for a time that is not finite or outside the years 1 to 9999.
std::optional<std::string> timestamp_to_str(double seconds);

// On Windows the long-path form ("\\?\" prefix, "\\?\UNC\" for a share) unless the path has it
// already; elsewhere the path unchanged.
std::filesystem::path force_unc(const std::filesystem::path& path);

// Unicode NFC of the UTF-8 text, then full Unicode lower case (U+0130 becomes "i" + U+0307 and a
// word-final capital sigma becomes U+03C2). Bytes that are not valid UTF-8 are kept as they are.
std::string canonical_path(std::string_view path);

// Opens the file with its associated desktop application: xdg-open (waited for) on Linux,
// `open` then `open -R` on macOS, the shell's "open" action on Windows. The launcher gets the
// path as one argument, never through a shell. Throws std::system_error when the launcher cannot
// be started; a launcher that runs but reports failure is logged as a warning.
void open_file(const std::filesystem::path& path);

// std::fopen of `path` in its native form (wide on Windows, where a narrow name would pass through
// the ANSI code page). Null with errno set when the file cannot be opened.
std::FILE* fopen_path(const std::filesystem::path& path, const char* mode);

// Deletes the file; every error is swallowed. Directories are left alone.
void silent_remove(const std::filesystem::path& path) noexcept;

// Wraps `fn` so that every call holds `lock` for its duration.
//   auto add = synchronized(db_lock, [&](int row) { return insert(row); });
template <class Lockable, class Fn>
auto synchronized(Lockable& lock, Fn fn) {
  return [&lock, fn = std::move(fn)](auto&&... args) mutable -> decltype(auto) {
    std::lock_guard<Lockable> guard(lock);
    return fn(std::forward<decltype(args)>(args)...);
  };
}

}  // namespace quildo
