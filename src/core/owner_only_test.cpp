// SPDX-License-Identifier: Apache-2.0
#include "core/owner_only.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/test_support.hpp"

namespace quildo {
namespace {

namespace fs = std::filesystem;

// lstat reads the entry itself without following a link, and the 07777 mask drops the file-type
// bits, so a folder's st_mode of 040700 compares as 0700.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Each case gets a fresh temporary folder, and `before` prepares the state that
// ensure_owner_only_folder then finds: nothing, or a folder already at a given mode.
TEST(OwnerOnly, FoldersAreCreatedClosedAndTightenedWhenFoundWider) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> before;
    OwnerOnly result;
    mode_t mode;
  } cases[] = {
      {"missing, with a missing parent", [](const fs::path&) {}, OwnerOnly::created, 0700},
      {"the usual 0755 of older versions",
       [](const fs::path& p) {
         // Tightening keeps the owner's bits and clears the rest: 0755 & 07700 gives 0700.
         fs::create_directories(p);
         ::chmod(p.c_str(), 0755);
       },
       OwnerOnly::tightened, 0700},
      {"open to the group",
       [](const fs::path& p) {
         fs::create_directories(p);
         ::chmod(p.c_str(), 0750);
       },
       OwnerOnly::tightened, 0700},
      {"already closed",
       [](const fs::path& p) {
         fs::create_directories(p);
         ::chmod(p.c_str(), 0700);
       },
       OwnerOnly::kept, 0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder sits two levels down, so in the first case its parent "home" is missing too, and
    // creating it is part of what is tested.
    testing::TempDir dir;
    const fs::path folder = dir / "home" / "VantrelQuildo";
    c.before(folder);
    EXPECT_EQ(ensure_owner_only_folder(folder), c.result);
    EXPECT_EQ(mode_of(folder), c.mode);
  }
}

TEST(OwnerOnly, FilesAreCreatedClosedAndTightenedWhenFoundWider) {
  struct Case {
    const char* name;
    // Zero means no file is written at all, so a case cannot ask for an existing file with mode 0.
    mode_t existing;  // 0: no file
    OwnerOnly result;
    mode_t mode;
  } cases[] = {
      {"missing", 0, OwnerOnly::created, 0600},
      {"readable by everyone", 0644, OwnerOnly::tightened, 0600},
      {"writable by the group", 0660, OwnerOnly::tightened, 0600},
      {"read-only for the owner and readable by others", 0444, OwnerOnly::tightened, 0400},
      {"already closed", 0600, OwnerOnly::kept, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path file = dir / "vantrel_edit.db";
    if (c.existing != 0) {
      // The content is checked afterwards, because a file that is found must only have its mode
      // changed and must never be truncated.
      std::ofstream(file) << "rows";
      ::chmod(file.c_str(), c.existing);
    }
    EXPECT_EQ(ensure_owner_only_file(file), c.result);
    EXPECT_EQ(mode_of(file), c.mode);
    if (c.existing != 0) {
      std::ifstream in(file);
      std::string content;
      in >> content;
      EXPECT_EQ(content, "rows") << "an existing file keeps its content";
    }
  }
}

TEST(OwnerOnly, ALinkAtTheFilesPlaceIsRefusedAndItsTargetLeftAlone) {
  testing::TempDir dir;
  const fs::path target = dir / "elsewhere";
  std::ofstream(target) << "x";
  ::chmod(target.c_str(), 0644);
  // A symbolic link now sits at the file's place, so the exclusive create fails with EEXIST and
  // the O_NOFOLLOW open then fails on the link, which throws.
  fs::create_symlink(target, dir / "vantrel_edit.db");
  EXPECT_THROW(ensure_owner_only_file(dir / "vantrel_edit.db"), fs::filesystem_error);
  EXPECT_EQ(mode_of(target), 0644);
}

}  // namespace
}  // namespace quildo
