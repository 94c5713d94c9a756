// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the tests: temporary folders, environment overrides, development material.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quildo::testing {

// A fresh folder under the system's temporary folder, deleted with everything in it on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets or clears the immutable flag of `path` (nothing in a folder so marked can be removed or
// added, even by root); false when the file system or the caller's privileges do not allow it.
bool set_immutable(const std::filesystem::path& path, bool on);

// Sets an environment variable for the lifetime of the object and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Development material of this build tree.
std::filesystem::path dev_dir();
std::filesystem::path dev_root_ca();          // root CA certificate (PEM) the tests trust
std::filesystem::path dev_provisioned_dir();  // cert.txt and pkey.txt for the local host name
std::filesystem::path dev_signing_key();      // P-384 private key for domain statements (PEM)
// The build tree's bin folder, where the quildo executable is built.
std::filesystem::path build_bin_dir();

// Makes a file read-only for this process for the object's lifetime: its write permissions are
// taken away, and for the super-user, whom permissions do not bind, the file is marked immutable.
// active() is false when that is not possible here (no such flag on this file system).
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(std::filesystem::path path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  bool active() const { return active_; }

 private:
  std::filesystem::path path_;
  bool immutable_ = false;
  bool active_ = false;
};

// The first thing in the text of a log file that a terminal or a log viewer would act on, or a
// line over `max_line_bytes`: a control character other than a tab, a byte outside well-formed
// UTF-8, a C1 control, a line or paragraph separator or a bidirectional control. "" when the text
// is safe as it is.
std::string log_text_problem(std::string_view text, std::size_t max_line_bytes);

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

// Polls `done` every `poll_s` seconds of real time (a thread or another process has to act) until
// it answers true or `timeout_s` has passed; answers its last answer.
bool eventually(const std::function<bool()>& done, double timeout_s = 10, double poll_s = 0.001);

}  // namespace quildo::testing
