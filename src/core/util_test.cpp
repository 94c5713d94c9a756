// SPDX-License-Identifier: Apache-2.0
#include "core/util.hpp"

#include <botan/hash.h>
#include <botan/hex.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <system_error>
#include <vector>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "support/test_support.hpp"

namespace quildo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Expected digests are written out rather than computed, so these cases do not rest only on
// reference_digest, which uses the same digest library as the code under test.
constexpr const char* SHA224_EMPTY = "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f";
constexpr const char* SHA224_ABC = "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7";
constexpr const char* MD5_ABC = "900150983cd24fb0d6963f7d28e17f72";

// Hashes the whole string in a single update call. Comparing this with get_checksum and
// copyfileobj2, which hash block by block, shows that splitting the input into blocks loses or
// repeats nothing. create_or_throw throws for an unknown name, and only known names are passed
// here.
std::string reference_digest(const std::string& data, const std::string& algo) {
  std::unique_ptr<Botan::HashFunction> hash = Botan::HashFunction::create_or_throw(algo);
  hash->update(data);
  return Botan::hex_encode(hash->final(), false);
}

// Bytes that differ from block to block, so a lost or repeated block changes the digest.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  // The i / 4096 term shifts every 4096-byte block by one. For example, byte 0 is 0 and byte 4096
  // is (536576 + 1) & 0xFF = 1, so a block copied to the wrong offset changes the digest.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  return s;
}

// Writes both times with nanoseconds. Flags 0 means a symbolic link is followed, as
// sanitized_stat's stat follows it.
void set_times(const fs::path& p, time_t atime, long atime_ns, time_t mtime, long mtime_ns) {
  struct timespec ts[2];
  ts[0].tv_sec = atime;
  ts[0].tv_nsec = atime_ns;
  ts[1].tv_sec = mtime;
  ts[1].tv_nsec = mtime_ns;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// Reads the times as stored on disk, without sanitized_stat's repair, so the tests can check what
// was written back. On failure the expectation is recorded and the zeroed struct is returned.
struct stat raw_stat(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st;
}

// Each test logs into its own temporary directory, so error_log() sees only this test's messages.
// The tests expect both the info "Fixing" lines and the launcher warning in error.log. logs_ is
// kept apart from dir_ so that log files never appear among the files under test.
class UtilTest : public ::testing::Test {
 protected:
  void SetUp() override { log::init(logs_.path(), log::LEVEL_DEBUG, /*capture_stderr=*/false); }
  void TearDown() override { log::shutdown(); }
  std::string error_log() { return read_file(logs_ / "error.log"); }

  TempDir logs_;
  TempDir dir_;
};

// ---- sanitized_stat ----------------------------------------------------------------------------

TEST_F(UtilTest, SanitizedStatRepairsTimesBelowOneAndWritesThemBack) {
  struct Case {
    const char* name;
    time_t atime;
    time_t mtime;
    bool atime_fixed;
    bool mtime_fixed;
  };
  // 0 and the negative values are all below 1 and must be replaced; 1'600'000'000 must be kept as
  // it is. ctime is not listed because utimensat cannot set it.
  const Case cases[] = {
      {"mtime at the epoch", 1'600'000'000, 0, false, true},
      {"atime at the epoch", 0, 1'600'000'000, true, false},
      {"both before the epoch", -5, -1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // &c - cases is the case index (0, 1, 2), which gives files f0, f1 and f2, so every case
    // starts from a fresh file.
    const fs::path file = dir_ / (std::string("f") + std::to_string(&c - cases));
    write_file(file, "data");
    set_times(file, c.atime, 0, c.mtime, 0);

    // A repaired time is the current whole second from time(nullptr), so it must lie between the
    // floored clock readings taken before and after the call.
    const auto before = static_cast<std::int64_t>(std::floor(system_clock().time()));
    StatResult r = sanitized_stat(file);
    const auto after = static_cast<std::int64_t>(std::floor(system_clock().time()));

    if (c.mtime_fixed) {
      EXPECT_GE(r.mtime, before);
      EXPECT_LE(r.mtime, after);
    } else {
      EXPECT_EQ(r.mtime, c.mtime);
    }
    if (c.atime_fixed) {
      EXPECT_GE(r.atime, before);
      EXPECT_LE(r.atime, after);
    } else {
      EXPECT_EQ(r.atime, c.atime);
    }
    // Written back: the file itself now carries the repaired times, so the next stat agrees.
    struct stat st = raw_stat(file);
    EXPECT_EQ(st.st_mtim.tv_sec, r.mtime);
    EXPECT_EQ(st.st_atim.tv_sec, r.atime);
    // A second stat finds times of 1 or more, so it repairs nothing and must return the same
    // values.
    StatResult again = sanitized_stat(file);
    EXPECT_EQ(again.mtime, r.mtime);
    EXPECT_EQ(again.atime, r.atime);
    EXPECT_EQ(get_lastmtime(file), r.mtime);

    // error.log accumulates over the cases. Each search includes the file name, so a message about
    // f0 cannot satisfy the check for f1.
    const std::string log_text = error_log();
    EXPECT_EQ(log_text.find("Fixing mtime for " + file.string()) != std::string::npos, c.mtime_fixed);
    EXPECT_EQ(log_text.find("Fixing atime for " + file.string()) != std::string::npos, c.atime_fixed);
  }
}

// The fractions are truncated, not rounded: 1'500'000'000.9 becomes 1'500'000'000 and
// 1'234'567'890.75 becomes 1'234'567'890.
TEST_F(UtilTest, SanitizedStatTruncatesGoodTimesAndLeavesTheFileAlone) {
  const fs::path file = dir_ / "doc.txt";
  write_file(file, "hello");
  set_times(file, 1'500'000'000, 900'000'000, 1'234'567'890, 750'000'000);

  StatResult r = sanitized_stat(file);
  struct stat st = raw_stat(file);
  EXPECT_EQ(r.atime, 1'500'000'000);
  EXPECT_EQ(r.mtime, 1'234'567'890);
  // ctime cannot be chosen with utimensat, so it is compared with the raw stat instead of a fixed
  // number.
  EXPECT_EQ(r.ctime, st.st_ctim.tv_sec);
  EXPECT_EQ(r.st_size, 5);
  EXPECT_EQ(r.mode, st.st_mode);
  EXPECT_EQ(r.ino, st.st_ino);
  EXPECT_EQ(r.dev, st.st_dev);
  EXPECT_EQ(r.nlink, st.st_nlink);
  EXPECT_EQ(r.uid, st.st_uid);
  EXPECT_EQ(r.gid, st.st_gid);
  // Nothing was repaired, so nothing was written: the sub-second part is still there.
  EXPECT_EQ(st.st_mtim.tv_nsec, 750'000'000);
  EXPECT_EQ(error_log().find("Fixing"), std::string::npos);
}

TEST_F(UtilTest, SanitizedStatFollowsLinksAndThrowsForMissingFiles) {
  const fs::path file = dir_ / "target";
  write_file(file, "12345678");
  fs::create_symlink(file, dir_ / "link");
  // 8 is the length of the target's content "12345678". The link's own size would be the length of
  // the target path, so this shows that the link was followed.
  EXPECT_EQ(sanitized_stat(dir_ / "link").st_size, 8);

  // Both paths fail with ENOENT: the second has a missing parent, and stat reports that as no such
  // file.
  for (const fs::path& p : {dir_ / "missing", dir_ / "missing" / "deeper"}) {
    SCOPED_TRACE(p.string());
    try {
      sanitized_stat(p);
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    EXPECT_THROW(get_lastmtime(p), std::system_error);
  }
}

// ---- checksums ---------------------------------------------------------------------------------

TEST_F(UtilTest, ChecksumOfFiles) {
  // "big" is three full buffers plus 17 bytes, so the last read is partial. "exact" fills one
  // buffer exactly, so the next read returns 0 bytes with eof set and must end the loop without
  // hashing anything more.
  const std::string big = pattern(3 * CHECKSUM_BUFFER_SIZE + 17);
  write_file(dir_ / "empty", "");
  write_file(dir_ / "abc", "abc");
  write_file(dir_ / "big", big);
  write_file(dir_ / "exact", pattern(CHECKSUM_BUFFER_SIZE));
  fs::create_directory(dir_ / "folder");

  struct Case {
    const char* name;
    std::string algo;
    std::string expected;
  };
  // A missing file and a folder are both expected to give "", the same result as a file that
  // cannot be opened or read.
  const Case cases[] = {
      {"empty", "SHA-224", SHA224_EMPTY},
      {"abc", "SHA-224", SHA224_ABC},
      {"abc", "MD5", MD5_ABC},
      {"big", "SHA-224", reference_digest(big, "SHA-224")},
      {"exact", "SHA-224", reference_digest(pattern(CHECKSUM_BUFFER_SIZE), "SHA-224")},
      {"missing", "SHA-224", ""},
      {"missing", "MD5", ""},
      {"folder", "SHA-224", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.algo);
    EXPECT_EQ(get_checksum(dir_ / c.name, c.algo), c.expected);
  }
  EXPECT_EQ(get_checksum(dir_ / "abc"), SHA224_ABC);  // SHA-224 by default
  EXPECT_EQ(std::string(SHA224_EMPTY).size(), 56u);
  // make_hash runs before the file is opened, so an unknown name throws even though the file
  // exists and is readable.
  EXPECT_THROW(get_checksum(dir_ / "abc", "NO-SUCH-HASH"), std::invalid_argument);
}

TEST_F(UtilTest, ChecksumOfUnreadableFileIsEmpty) {
  // Root bypasses permission bits and could read the file anyway. The permissions are restored at
  // the end, after the check.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const fs::path file = dir_ / "secret";
  write_file(file, "abc");
  fs::permissions(file, fs::perms::none);
  EXPECT_EQ(get_checksum(file), "");
  fs::permissions(file, fs::perms::owner_all);
}

// ---- copyfileobj2 ------------------------------------------------------------------------------

// A source that hands out `total` bytes of `pattern()` in pieces of `piece` bytes, then fails
// with a read error when `fail_at_end` is set.
class PieceSource : public std::streambuf {
 public:
  // The source serves its data in pieces, so one istream::read must collect a chunk over several
  // underflow calls. With chunk 7 and piece 3, a read takes 3 + 3 + 1 bytes.
  PieceSource(std::size_t total, std::size_t piece, bool fail_at_end)
      : data_(pattern(total)), piece_(piece), fail_at_end_(fail_at_end) {}

 protected:
  // Exposes the next piece straight from data_ through setg and returns its first character
  // without consuming it. The exception thrown at the end is caught by istream::read, which sets
  // badbit; with the default exception mask it is not rethrown, so copyfileobj2 sees bad() and
  // throws its own failure.
  int_type underflow() override {
    if (pos_ >= data_.size()) {
      if (fail_at_end_) throw std::runtime_error("disk gone");
      return traits_type::eof();
    }
    std::size_t n = std::min(piece_, data_.size() - pos_);
    char* p = data_.data() + pos_;
    setg(p, p, p + n);
    pos_ += n;
    return traits_type::to_int_type(*p);
  }

 private:
  std::string data_;
  std::size_t piece_;
  bool fail_at_end_;
  std::size_t pos_ = 0;
};

// A target that accepts `limit` bytes and then refuses.
class FullDisk : public std::streambuf {
 public:
  // written is public so a test can inspect what was accepted before the refusal.
  explicit FullDisk(std::size_t limit) : limit_(limit) {}
  std::string written;

 protected:
  // A short count makes ostream::write set badbit. With limit 300 and chunk 256, the first write
  // takes 256 bytes, the second takes only 44, and copyfileobj2 then throws its write error.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::size_t room = limit_ - written.size();
    std::size_t take = std::min(room, static_cast<std::size_t>(n));
    written.append(s, take);
    return static_cast<std::streamsize>(take);
  }
  int_type overflow(int_type c) override {
    // A flush-style call with eof must not report an error, so not_eof is returned.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (written.size() >= limit_) return traits_type::eof();
    written.push_back(traits_type::to_char_type(c));
    return c;
  }

 private:
  std::size_t limit_;
};

TEST_F(UtilTest, CopyHashesExactlyTheBytesWritten) {
  struct Case {
    std::size_t size;
    std::size_t chunk;
    std::size_t piece;
    const char* algo;
  };
  // The cases cover an empty source (the first read returns 0 bytes), chunks smaller than and not
  // dividing the pieces (7 and 3) with MD5, and a source of exactly one buffer.
  const Case cases[] = {
      {0, CHECKSUM_BUFFER_SIZE, 4096, "SHA-224"},
      {3 * CHECKSUM_BUFFER_SIZE + 5, CHECKSUM_BUFFER_SIZE, 10000, "SHA-224"},
      {1000, 7, 3, "MD5"},
      {CHECKSUM_BUFFER_SIZE, CHECKSUM_BUFFER_SIZE, CHECKSUM_BUFFER_SIZE, "SHA-224"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes in chunks of " + std::to_string(c.chunk));
    PieceSource buf(c.size, c.piece, false);
    std::istream src(&buf);
    const fs::path target = dir_ / "copy";
    std::string digest;
    {
      // The stream lives in its own block, so it is closed and flushed before read_file and
      // get_checksum read the target.
      std::ofstream dst(target, std::ios::binary | std::ios::trunc);
      digest = copyfileobj2(src, dst, c.chunk, c.algo);
    }
    EXPECT_EQ(read_file(target), pattern(c.size));
    // Matching the digest of the file on disk shows that the returned digest covers exactly the
    // bytes that reached the target.
    EXPECT_EQ(digest, get_checksum(target, c.algo));
  }
}

TEST_F(UtilTest, CopyErrorsPropagate) {
  {
    SCOPED_TRACE("read error after two chunks");
    // The first two reads of 100 bytes succeed. The third reaches the end, underflow throws, and
    // the read error surfaces as std::ios_base::failure.
    PieceSource buf(2 * 100, 100, true);
    std::istream src(&buf);
    std::ostringstream dst;
    EXPECT_THROW(copyfileobj2(src, dst, 100), std::ios_base::failure);
  }
  {
    SCOPED_TRACE("target full");
    std::istringstream src(pattern(1000));
    FullDisk disk(300);
    std::ostream dst(&disk);
    EXPECT_THROW(copyfileobj2(src, dst, 256), std::ios_base::failure);
  }
  {
    SCOPED_TRACE("bad arguments");
    std::istringstream src("x");
    std::ostringstream dst;
    // A zero chunk is rejected before the digest is created. With chunk 10 and an unknown name,
    // make_hash throws before anything is read from src.
    EXPECT_THROW(copyfileobj2(src, dst, 0), std::invalid_argument);
    EXPECT_THROW(copyfileobj2(src, dst, 10, "NO-SUCH-HASH"), std::invalid_argument);
  }
}

// ---- timestamp_to_str --------------------------------------------------------------------------

TEST(TimestampToStr, FormatsUtcWithSixDigitMicroseconds) {
  // Worked cases: 0.9999996 gives 999999.6 µs, which rounds to 1000000 and carries into the next
  // second. -1.5 splits into whole -1 and -500000 µs; the negative fraction borrows, giving -2 s
  // and 500000 µs, which is 23:59:58.5 on the day before the epoch. 253402300799 is the last
  // second allowed.
  struct Case {
    double t;
    const char* expected;
  };
  // clang-format off
  const Case cases[] = {
      {1, "1970-01-01 00:00:01.000000"},
      {1700000000.5, "2023-11-14 22:13:20.500000"},
      {1.000001, "1970-01-01 00:00:01.000001"},
      {1234567890.1234567, "2009-02-13 23:31:30.123457"},
      {0.9999996, "1970-01-01 00:00:01.000000"},
      {-1.5, "1969-12-31 23:59:58.500000"},
      {951782400, "2000-02-29 00:00:00.000000"},
      {253402300799, "9999-12-31 23:59:59.000000"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    std::optional<std::string> s = timestamp_to_str(c.t);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, c.expected);
  }
  EXPECT_EQ(timestamp_to_str(0), std::nullopt);
  // -0.0 == 0 is true, so negative zero is also nullopt.
  EXPECT_EQ(timestamp_to_str(-0.0), std::nullopt);
  EXPECT_THROW(timestamp_to_str(std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
  EXPECT_THROW(timestamp_to_str(std::numeric_limits<double>::infinity()), std::invalid_argument);
  EXPECT_THROW(timestamp_to_str(253402300800.0), std::invalid_argument);
  // 253402300800 falls in year 10000 and fails the year check. 1e300 fails the 4e11 bound before
  // it is converted to an integer.
  EXPECT_THROW(timestamp_to_str(1e300), std::invalid_argument);
}

// ---- canonical_path ----------------------------------------------------------------------------

TEST(CanonicalPath, ComposesThenLowerCases) {
  // In the sigma cases, '.' is in the case-ignorable list. After a sigma, the scan skips '.' and
  // finds a cased letter, so the sigma is not final. Before a sigma, the scan skips '.' back to a
  // cased letter and nothing cased follows, so it is final. A sigma with no cased letter before it
  // stays the small form.
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // clang-format off
  const Case cases[] = {
      {"ascii", "/Tmp/Quildo/ABC.DOCX", "/tmp/quildo/abc.docx"},
      {"decomposed upper", "/x/E\xCC\x81t\xC3\xA9.txt", "/x/\xC3\xA9t\xC3\xA9.txt"},  // E+U+0301 -> é
      {"composed upper", "/x/\xC3\x89T\xC3\x89.TXT", "/x/\xC3\xA9t\xC3\xA9.txt"},
      {"two marks", "A\xCC\x88\xCC\x81", "\xC3\xA4\xCC\x81"},
      {"hangul jamo", "\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80"},
      {"kelvin sign", "\xE2\x84\xAA", "k"},
      {"capital sharp s", "\xE1\xBA\x9E", "\xC3\x9F"},
      {"sharp s stays", "Stra\xC3\x9F" "e", "stra\xC3\x9F" "e"},
      // Full lower case: I with dot above becomes i + combining dot above.
      {"dotted capital I", "\xC4\xB0stanbul", "i\xCC\x87stanbul"},
      // A capital sigma at the end of a word becomes the final form.
      {"final sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
      {"final sigma before blank", "\xCE\x91\xCE\xA3 \xCE\x92", "\xCE\xB1\xCF\x82 \xCE\xB2"},
      {"final sigma before hyphen", "\xCE\x91\xCE\xA3-x", "\xCE\xB1\xCF\x82-x"},
      // The dot is skipped like a mark, and a letter follows: not the end of the word.
      {"sigma before an extension", "\xCE\x91\xCE\xA3.txt", "\xCE\xB1\xCF\x83.txt"},
      {"sigma inside a word", "\xCE\x91\xCE\xA3\xCE\x92", "\xCE\xB1\xCF\x83\xCE\xB2"},
      {"sigma alone", "\xCE\xA3", "\xCF\x83"},
      {"sigma after a dot", "\xCE\x91.\xCE\xA3", "\xCE\xB1.\xCF\x82"},
      // Bytes that are not UTF-8 survive; the text around them is still canonicalised.
      {"invalid bytes", "/Tmp/\xFF\xFE" "AB\xC3\x89", "/tmp/\xFF\xFE" "ab\xC3\xA9"},
      {"truncated sequence", "A\xC3", "a\xC3"},
      {"empty", "", ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonical_path(c.input), c.expected);
  }
}

// Every spelling, whether composed or decomposed and upper or mixed case, must reach the same text
// as the first. Applying canonical_path a second time must change nothing.
TEST(CanonicalPath, SpellingsOfOneNameMeet) {
  const std::string spellings[] = {
      "/Users/Zo\xC3\xAB/R\xC3\xA9sum\xC3\xA9.docx",     // composed
      "/Users/Zoe\xCC\x88/Re\xCC\x81sume\xCC\x81.docx",  // decomposed
      "/USERS/ZO\xC3\x8B/R\xC3\x89SUM\xC3\x89.DOCX",     // composed upper
      "/users/zoE\xCC\x88/RE\xCC\x81SUME\xCC\x81.DocX",  // decomposed upper
  };
  for (const std::string& s : spellings) {
    SCOPED_TRACE(s);
    EXPECT_EQ(canonical_path(s), canonical_path(spellings[0]));
    EXPECT_EQ(canonical_path(canonical_path(s)), canonical_path(s));
  }
}

// ---- small helpers -----------------------------------------------------------------------------

TEST_F(UtilTest, ForceUncLeavesPosixPathsAlone) {
  // On POSIX force_unc returns its argument unchanged, so applying it twice is also the identity.
  EXPECT_EQ(force_unc("/tmp/a b/c.txt"), fs::path("/tmp/a b/c.txt"));
  EXPECT_EQ(force_unc(force_unc("rel/x")), fs::path("rel/x"));
}

TEST_F(UtilTest, SilentRemoveDeletesFilesAndSwallowsErrors) {
  write_file(dir_ / "a.txt", "x");
  fs::create_directory(dir_ / "sub");
  write_file(dir_ / "sub" / "keep.txt", "y");
  fs::create_symlink(dir_ / "sub", dir_ / "link-to-dir");

  // symlink_status does not follow links. The link to a folder is therefore seen as a link and
  // removed, while "sub" itself is a directory and skipped. The missing paths set an error code,
  // and silent_remove simply returns.
  silent_remove(dir_ / "a.txt");
  silent_remove(dir_ / "a.txt");              // gone already
  silent_remove(dir_ / "nowhere" / "x.txt");  // no such folder
  silent_remove(dir_ / "sub");                // a folder is not a file
  silent_remove(dir_ / "link-to-dir");        // the link goes, its target stays
  EXPECT_FALSE(fs::exists(dir_ / "a.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "sub" / "keep.txt"));
  // symlink_status checks the link itself; exists(path) would follow the link to its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "link-to-dir")));
}

// Counts lock and unlock calls so the test can see what the wrapper holds.
struct CountingLock {
  int held = 0;
  int acquired = 0;
  void lock() {
    ++held;
    ++acquired;
  }
  void unlock() { --held; }
};

TEST(Synchronized, HoldsTheLockForEachCallAndReleasesItOnError) {
  CountingLock lock;
  int calls = 0;
  auto add = synchronized(lock, [&](int a, int b) {
    EXPECT_EQ(lock.held, 1);
    ++calls;
    // Throwing inside the call shows that lock_guard releases the lock while the exception leaves
    // the wrapper.
    if (a < 0) throw std::runtime_error("negative");
    return a + b;
  });
  EXPECT_EQ(add(2, 3), 5);
  EXPECT_EQ(lock.held, 0);
  EXPECT_THROW(add(-1, 0), std::runtime_error);
  EXPECT_EQ(lock.held, 0);
  EXPECT_EQ(lock.acquired, 2);
  EXPECT_EQ(calls, 2);

  // A callable that keeps state between calls.
  std::recursive_mutex m;
  // The wrapper is a mutable lambda that holds its own copy of fn, so n persists across calls: the
  // first call returns 1 and the second returns 2.
  auto counter = synchronized(m, [n = 0]() mutable { return ++n; });
  counter();
  EXPECT_EQ(counter(), 2);
}

// ---- open_file ---------------------------------------------------------------------------------

// A stand-in for xdg-open on PATH that records what it was given.
class FakeLauncher {
 public:
  // The script records its argument count, its first argument and the targets of its open
  // descriptors, read from /proc/$$/fd, into files beside itself, then exits with exit_code.
  explicit FakeLauncher(const TempDir& dir, int exit_code = 0) : bin_(dir / "bin") {
    fs::create_directories(bin_);
    const fs::path script = bin_ / "xdg-open";
    write_file(script,
               "#!/bin/sh\n"
               "out=\"$(dirname \"$0\")\"\n"
               "printf '%s' \"$#\" > \"$out/argc\"\n"
               "printf '%s' \"$1\" > \"$out/arg1\"\n"
               "for f in /proc/$$/fd/*; do readlink \"$f\"; done > \"$out/fds\" 2>/dev/null\n"
               "exit " +
                   std::to_string(exit_code) + "\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  // bin_ comes first on PATH, so posix_spawnp finds this script before any system xdg-open.
  // /usr/bin and /bin provide the tools the script calls.
  std::string path_env() const { return bin_.string() + ":/usr/bin:/bin"; }
  std::string argc() const { return read_file(bin_ / "argc"); }
  std::string arg1() const { return read_file(bin_ / "arg1"); }
  std::string fds() const { return read_file(bin_ / "fds"); }

 private:
  fs::path bin_;
};

TEST_F(UtilTest, OpenFileHandsTheNameToTheLauncherAsOneArgument) {
  FakeLauncher launcher(dir_);
  testing::ScopedEnv path("PATH", launcher.path_env());
  // If a name went through a shell, the embedded commands would create the files checked below,
  // and "-n.txt" could be read as an option. An argument count of 1 shows that each name arrived
  // whole.
  const std::string names[] = {
      "plain.docx",
      "a b; touch pwned; $(touch pwned2) `touch pwned3` 'q' \"dq\" * ? | & > x.txt",
      "-n.txt",
      "new\nline.txt",
      "R\xC3\xA9sum\xC3\xA9.odt",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const fs::path file = dir_ / "docs" / name;
    fs::create_directories(file.parent_path());
    write_file(file, "x");
    open_file(file);
    EXPECT_EQ(launcher.argc(), "1");
    EXPECT_EQ(launcher.arg1(), file.string());
  }
  {
    SCOPED_TRACE("relative path");
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir_ / "docs");
    // The relative name is made absolute against the current directory, so the launcher receives a
    // path that starts with "/".
    open_file("-n.txt");
    fs::current_path(old_cwd);
    EXPECT_EQ(launcher.arg1(), (dir_ / "docs" / "-n.txt").string());
  }
  for (const char* made : {"pwned", "pwned2", "pwned3"}) {
    EXPECT_FALSE(fs::exists(dir_ / "docs" / made)) << made;
    // The script runs in the test's current directory, so that directory is checked as well as
    // docs.
    EXPECT_FALSE(fs::exists(fs::current_path() / made)) << made;
  }
}

TEST_F(UtilTest, OpenFileDoesNotLeakDescriptorsToTheApplication) {
  FakeLauncher launcher(dir_);
  testing::ScopedEnv path("PATH", launcher.path_env());
  const fs::path marker = dir_ / "held-by-quildo.db";
  write_file(marker, "");
  // Without O_CLOEXEC this descriptor would survive exec unless run_and_wait closes it. The
  // script's descriptor list must not name the marker file.
  int fd = ::open(marker.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  write_file(dir_ / "doc.txt", "x");
  open_file(dir_ / "doc.txt");
  ::close(fd);
  EXPECT_EQ(launcher.argc(), "1");
  EXPECT_EQ(launcher.fds().find(marker.string()), std::string::npos) << launcher.fds();
}

TEST_F(UtilTest, OpenFileFailures) {
  write_file(dir_ / "doc.txt", "x");
  {
    SCOPED_TRACE("no launcher on PATH");
    fs::create_directories(dir_ / "empty-bin");
    // With no xdg-open on PATH, posix_spawnp fails with ENOENT, and the message names the command
    // it tried.
    testing::ScopedEnv path("PATH", (dir_ / "empty-bin").string());
    try {
      open_file(dir_ / "doc.txt");
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
      EXPECT_NE(std::string(e.what()).find("xdg-open"), std::string::npos);
    }
  }
  {
    SCOPED_TRACE("launcher reports failure");
    // On Linux xdg-open is the only command, and therefore the last one. Exit code 3 is logged as
    // a warning instead of being thrown.
    FakeLauncher launcher(dir_, 3);
    testing::ScopedEnv path("PATH", launcher.path_env());
    EXPECT_NO_THROW(open_file(dir_ / "doc.txt"));
    EXPECT_NE(error_log().find("Launcher xdg-open exited with code 3"), std::string::npos) << error_log();
  }
}

}  // namespace
}  // namespace quildo
