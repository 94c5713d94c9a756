// SPDX-License-Identifier: Apache-2.0
#include "support/test_support.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "build_config.hpp"

namespace quildo::testing {

TempDir::TempDir() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  // Up to 100 random names; create_directory answers false when the name already exists, so a
  // collision just tries the next one.
  for (int i = 0; i < 100; ++i) {
    auto candidate = std::filesystem::temp_directory_path() / ("quildo-test-" + std::to_string(gen()));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

bool set_immutable(const std::filesystem::path& path, bool on) {
  // The flags are read and set through a read-only descriptor, so folders can be opened this way
  // too.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  // Reads the current flags first so that only the immutable bit changes and every other flag is
  // written back as it was.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

ReadOnlyFile::ReadOnlyFile(std::filesystem::path path) : path_(std::move(path)) {
  namespace fs = std::filesystem;
  fs::permissions(path_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  // Removing write bits does not bind root, so for root the result counts as read-only only if the
  // immutable flag could be set.
  if (::geteuid() == 0) {
    immutable_ = set_immutable(path_, true);
    active_ = immutable_;
  } else {
    // For other users the guard is active exactly when a write check on the file now fails.
    active_ = ::access(path_.c_str(), W_OK) != 0;
  }
}

ReadOnlyFile::~ReadOnlyFile() {
  // The immutable flag is cleared first, since permissions of an immutable file cannot change;
  // only the owner's write bit is added back, errors ignored.
  if (immutable_) set_immutable(path_, false);
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_write, std::filesystem::perm_options::add, ec);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // An unset variable leaves old_ empty, so the destructor unsets it again; a variable set to ""
  // is restored as "".
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::filesystem::path dev_dir() { return build::DEV_DIR; }
std::filesystem::path dev_root_ca() { return dev_dir() / "root-ca.pem"; }
std::filesystem::path dev_provisioned_dir() { return dev_dir() / "provisioned"; }
std::filesystem::path dev_signing_key() { return dev_dir() / "signing-private.pem"; }
std::filesystem::path build_bin_dir() { return std::filesystem::path(build::DEV_DIR).parent_path() / "bin"; }

std::string log_text_problem(std::string_view text, std::size_t max_line_bytes) {
  std::size_t line_number = 1;
  std::size_t line_start = 0;
  auto where = [&](std::size_t i) {
    return "line " + std::to_string(line_number) + ", byte " + std::to_string(i - line_start) + ": ";
  };
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      if (i - line_start > max_line_bytes) {
        return where(i) + "the line has " + std::to_string(i - line_start) + " bytes, over " +
               std::to_string(max_line_bytes);
      }
      ++line_number;
      line_start = i + 1;
      continue;
    }
    const unsigned char c = byte(i);
    if (c < 0x80) {
      // Tab is the only C0 control allowed; DEL (0x7f) is rejected as well.
      if ((c < 0x20 && c != '\t') || c == 0x7f) return where(i) + "control byte " + std::to_string(c);
      continue;
    }
    // Decoded here without the product's own decoder, so that a fault there cannot hide itself.
    std::size_t length = 0;
    char32_t code_point = 0;
    // Lead-byte ranges leave out 0xc0, 0xc1 and 0xf5 and above, and continuation bytes 0x80–0xbf,
    // which fall to the error below.
    if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
      code_point = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      code_point = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      code_point = c & 0x07;
    } else {
      return where(i) + "byte " + std::to_string(c) + " begins no character";
    }
    // A multibyte sequence running past the end, or a non-continuation byte inside it, counts as
    // cut off.
    if (i + length > text.size()) return where(i) + "a character is cut off";
    for (std::size_t j = 1; j < length; ++j) {
      if ((byte(i + j) & 0xc0) != 0x80) return where(i) + "a character is cut off";
      code_point = (code_point << 6) | (byte(i + j) & 0x3f);
    }
    // Smallest code point each length may encode, indexed by length; E0 80 80 decodes to 0, below
    // 0x800, so the overlong form is refused, as are surrogates and values above U+10FFFF.
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code_point < least[length] || code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff)) {
      return where(i) + "ill-formed character";
    }
    // C1 controls, U+2028/U+2029 separators, bidi embeddings and overrides (U+202A–U+202E) and
    // isolates (U+2066–U+2069).
    if ((code_point >= 0x80 && code_point <= 0x9f) || code_point == 0x2028 || code_point == 0x2029 ||
        (code_point >= 0x202a && code_point <= 0x202e) || (code_point >= 0x2066 && code_point <= 0x2069)) {
      char name[16];
      std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(code_point));
      return where(i) + name + " acts on the display";
    }
    // Skips the continuation bytes; the loop's ++i then lands on the next character.
    i += length - 1;
  }
  return {};
}

std::string read_file(const std::filesystem::path& p) {
  // Binary mode so the bytes come back unchanged, as log_text_problem needs them.
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  // Truncates any existing file; throws only when it cannot be opened.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + p.string());
  out << content;
}

bool eventually(const std::function<bool()>& done, double timeout_s, double poll_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::duration<double>(poll_s));
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

}  // namespace quildo::testing
