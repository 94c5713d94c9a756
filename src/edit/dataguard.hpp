// SPDX-License-Identifier: Apache-2.0
// Temporary-file guard and Desktop rescue. Desktop applications leave lock files, autosaves,
// partial downloads and sometimes a real document under another name in an edit folder. Only the
// local copy is ever uploaded, so every other file that is not a known temporary file is moved to
// the rescue folder on the user's Desktop (rescue root / "<user>@<domain>" / cloud folders / name)
// before the edit folder goes.
//
// A rescue target is always below the rescue root: the user-and-domain folder is one path
// component whatever the user name holds, a cloud path with "." or ".." segments is refused, and
// the finished target is checked against the root before anything moves. A rescued file is never
// overwritten; an existing target gets a numbered sibling ("plan_1.xlsx", "notes_1").
//
// Stateless; safe to call from any thread (a file that vanishes between finding and moving makes
// that move answer false). Platform parts: dataguard_posix.cpp, dataguard_win.cpp.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quildo {

// A rescue location that would leave the rescue root, or that names no file.
class RescueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The alternation of known temporary-file names, searched case-insensitively in a base name.
extern const std::string_view RE_FILTERED_FILES_PATTERN;

// FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY.
inline constexpr unsigned long WIN_TMP_ATTR_MASK = 0x106;

// True when the base name matches the pattern; otherwise, on Windows, when the file is hidden,
// system or temporary (unreadable attributes count as not temporary); elsewhere when it is a
// symbolic link. With `verbose` a temporary verdict is logged with its reason.
bool is_temporary_file(const std::filesystem::path& path, bool verbose = true);

// Walks a folder and its sub-folders (linked folders are not followed) and yields, one by one,
// every file that is neither temporary nor named exactly "README.txt". Each path is found only
// when next() is called, so the caller may move a file before the next one is looked for.
//
// A folder or entry that cannot be read (a scratch folder the application removes during the
// walk, a path too long to open) does not end the walk: the rest is still walked, and complete()
// then answers false, so that no caller takes the files it saw for all the folder holds.
class NonTempFileWalker {
 public:
  explicit NonTempFileWalker(const std::filesystem::path& folder, bool verbose = true);
  ~NonTempFileWalker();
  NonTempFileWalker(const NonTempFileWalker&) = delete;
  NonTempFileWalker& operator=(const NonTempFileWalker&) = delete;

  // The next file's full path; nullopt once the walk is over (also for a missing folder).
  std::optional<std::filesystem::path> next();
  // False once anything below the folder could not be read. A folder that does not exist is
  // walked completely (it holds nothing).
  bool complete() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The rescue root: the platform's Desktop folder / "Vantrel Quildo Failed Uploads".
std::filesystem::path get_rescue_root();

// The user-and-domain folder "{user}@{domain}" as one path component: path separators become
// "_". Throws RescueError when nothing usable is left.
std::string user_and_domain_folder(std::string_view user_and_domain);

// rescue root / user-and-domain folder / cloud folders / file name, normalised. Throws
// RescueError for a cloud path without a file name or with "." or ".." segments, and for any
// result that would not lie below the user-and-domain folder.
std::filesystem::path rescue_location(const std::filesystem::path& rescue_root, std::string_view user_and_domain,
                                      std::string_view fs_path);

// Moves `local_path` to its rescue location (a numbered sibling when the target exists), creating
// missing folders. True when moved; false, after a log line, on any failure or refusal.
bool move_to_desktop(std::string_view user_and_domain, const std::filesystem::path& local_path,
                     std::string_view fs_path, const std::filesystem::path& rescue_root);

}  // namespace quildo
