// SPDX-License-Identifier: Apache-2.0
#include "edit/dataguard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/folder_faults.hpp"
#include "support/test_support.hpp"

namespace quildo {
namespace {

namespace fs = std::filesystem;
using testing::DeepFolder;
using testing::ImmutableFolder;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Each name becomes a real one-byte file in one temporary folder and is removed again before the
// next case, so only one case's file exists at a time and the verbose log stays off. The pairs are
// near misses that mark the pattern's edges: "drawing.dwl3", "stat.sas.bxx", "aab123456" and
// "atmp12345" are one step too long or wrong, "~$plan.xls" lacks an accepted extension,
// "A1B2C3D4.txt" adds a suffix, and case never matters ("plan.TMP", ".DS_Store").
TEST(Dataguard, FilteredFileNames) {
  struct Case {
    std::string name;
    bool temporary;
  };
  const std::vector<Case> cases = {
      // one or more names for each alternative
      {"._plan.docx", true},
      {".~lock.plan.docx#", true},
      {"Word Work File L_123.tmp", true},
      {"plan.tmp", true},
      {"plan.TMP", true},
      {"x.$$$", true},
      {"drawing.dwl", true},
      {"drawing.dwl2", true},
      {"drawing.dwl3", false},
      {"x.ac$", true},
      {"stat.sas.b07", true},
      {"stat.sas.bxx", false},
      {"x.rdg.new", true},
      {"video.mp4.partial", true},
      {".partial", false},
      {"x.crdownload", true},
      {"x.opdownload", true},
      {"x.download", true},
      {"x.xdownload", false},
      {"disk-spotlight", true},
      {"plan.docx~", true},
      {".plan.docx.icloud", true},
      {"~plan.idlk", true},
      {"~$plan.docx", true},
      {"~$plan.XLSX", true},
      {"~$plan.xlsm (deleted)", true},
      {"~$plan.xls", false},
      {"aab12345", true},
      {"aab123456", false},
      {"atmp1234", true},
      {"atmp12345", false},
      {"plan~.docx", true},
      {".ds_store", true},
      {".DS_Store", true},
      {".metadata_never_index", true},
      {"Thumbs.db", true},
      {"thumbs_db", true},
      {"PowerPoint Temp", true},
      {"desktop.ini", true},
      {"A1B2C3D4", true},
      {"a1b2c3d4", true},
      {"A1B2C3D4.txt", false},
      {"Icon\r", true},
      {"Icon", false},
      {".fuse_hidden000001", true},
      {"__qd_upload_copy", true},
      {"__qd_upload_copy.docx", false},
      // documents
      {"plan.docx", false},
      {"plan.docx.bak", false},
      {"README_VANTREL.txt", false},
      {"Résumé 2026.pdf", false},
      {std::string("bad\xff\xfename.tmp"), true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // The name goes into every failure message, so a failing case is identified among the many
    // checked in this one test.
    SCOPED_TRACE(c.name);
    const fs::path p = dir / c.name;
    write_file(p, "x");
    EXPECT_EQ(is_temporary_file(p, false), c.temporary);
    fs::remove(p);
  }
}

// The link targets a real document beside it, so only the link's own status can make it temporary;
// the target must still count as a document, as symlink_status is read and not the followed
// status.
TEST(Dataguard, SymbolicLinkIsTemporary) {
  TempDir dir;
  write_file(dir / "plan.docx", "x");
  fs::create_symlink(dir / "plan.docx", dir / "link.docx");
  EXPECT_TRUE(is_temporary_file(dir / "link.docx", false));
  EXPECT_FALSE(is_temporary_file(dir / "plan.docx", false));
}

// README.txt is skipped by its exact name while README_VANTREL.txt is kept, "~$plan.docx" and
// "sub/x.tmp" are filtered as temporary, and "linked" points at a folder outside: secret.txt must
// never show up, so the walker does not enter a linked folder.
TEST(Dataguard, WalkerYieldsDocumentsOnlyAndFollowsNoLinkedFolder) {
  TempDir dir, outside;
  write_file(dir / "plan.docx", "x");
  write_file(dir / "README.txt", "readme");
  write_file(dir / "README_VANTREL.txt", "readme");
  write_file(dir / "~$plan.docx", "owner");
  fs::create_directories(dir / "sub" / "deeper");
  write_file(dir / "sub" / "deeper" / "notes", "n");
  write_file(dir / "sub" / "x.tmp", "t");
  write_file(outside / "secret.txt", "s");
  fs::create_directory_symlink(outside.path(), dir / "linked");

  NonTempFileWalker walker(dir.path(), false);
  std::vector<std::string> found;
  while (std::optional<fs::path> p = walker.next()) found.push_back(p->lexically_relative(dir.path()).string());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"README_VANTREL.txt", "plan.docx", "sub/deeper/notes"}));

  // A folder that does not exist yields nothing at once instead of throwing.
  NonTempFileWalker missing(dir / "nowhere", false);
  EXPECT_FALSE(missing.next().has_value());
}

// Each file is found only when asked for, so moving it away first does not disturb the walk.
TEST(Dataguard, WalkerToleratesMovingEachFileAsItIsFound) {
  TempDir dir, away;
  for (int i = 0; i < 5; ++i) write_file(dir / ("doc" + std::to_string(i) + ".txt"), "x");
  NonTempFileWalker walker(dir.path(), false);
  int moved = 0;
  while (std::optional<fs::path> p = walker.next()) {
    // The file leaves the folder the walker is still reading; since the next entry is looked up
    // only on the next call, all five are still yielded, the count reaching exactly 5.
    fs::rename(*p, away / p->filename());
    ++moved;
  }
  EXPECT_EQ(moved, 5);
}

TEST(Dataguard, RescueLocation) {
  // The root is never created: rescue_location is judged by its returned path alone.
  const fs::path root = "/home/u/Desktop/Vantrel Quildo Failed Uploads";
  struct Case {
    std::string user_and_domain;
    std::string fs_path;
    std::string expected;  // relative to the root; "" when refused
  };
  // Separators in the user name become "_" while ".." text stays, being harmless inside one
  // component; ".." alone or an empty name is refused. A cloud path with any "." or ".." segment
  // is refused even where it would resolve inside ("/Shared/../plan.xlsx"), and "/" or "" names no
  // file.
  const std::vector<Case> cases = {
      {"ann@acme", "/Shared/Projects/plan.xlsx", "ann@acme/Shared/Projects/plan.xlsx"},
      {"ann@acme", "/plan.xlsx", "ann@acme/plan.xlsx"},
      {"ann@acme", "//Shared//plan.xlsx", "ann@acme/Shared/plan.xlsx"},
      // the user name comes from the web page: one component whatever it holds
      {"../../.config/autostart/x@acme", "/plan.xlsx", ".._.._.config_autostart_x@acme/plan.xlsx"},
      {"..\\..\\x@acme", "/plan.xlsx", ".._.._x@acme/plan.xlsx"},
      {"/etc@acme", "/plan.xlsx", "_etc@acme/plan.xlsx"},
      {"..", "/plan.xlsx", ""},
      {"", "/plan.xlsx", ""},
      // the cloud path comes from the database: no climbing, and a file name is needed
      {"ann@acme", "/../../../.bashrc", ""},
      {"ann@acme", "/Shared/../plan.xlsx", ""},
      {"ann@acme", "/Shared/./plan.xlsx", ""},
      {"ann@acme", "/", ""},
      {"ann@acme", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user_and_domain + " " + c.fs_path);
    if (c.expected.empty()) {
      // A refusal is always signalled by RescueError, never by an empty or shortened path.
      EXPECT_THROW(rescue_location(root, c.user_and_domain, c.fs_path), RescueError);
    } else {
      EXPECT_EQ(rescue_location(root, c.user_and_domain, c.fs_path), root / c.expected);
    }
  }
}

TEST(Dataguard, MoveToDesktopNumbersSiblingsAndNeverOverwrites) {
  TempDir work, desk;
  const fs::path root = desk / "Vantrel Quildo Failed Uploads";
  const fs::path folder = root / "ann@acme" / "Shared" / "Projects";
  struct Case {
    std::string name;
    std::string fs_path;
    std::vector<std::string> existing;
    std::string expected;
  };
  // Existing files hold "old <name>", so any overwrite shows in their content. The number goes
  // before the last extension only: "a.tar.gz" becomes "a.tar_1.gz", "notes" becomes "notes_1",
  // and with plan.xlsx and plan_1.xlsx taken the count goes on to plan_2.xlsx.
  const std::vector<Case> cases = {
      {"plan.xlsx", "/Shared/Projects/plan.xlsx", {}, "plan.xlsx"},
      {"plan.xlsx", "/Shared/Projects/plan.xlsx", {"plan.xlsx"}, "plan_1.xlsx"},
      {"plan.xlsx", "/Shared/Projects/plan.xlsx", {"plan.xlsx", "plan_1.xlsx"}, "plan_2.xlsx"},
      {"notes", "/Shared/Projects/notes", {"notes"}, "notes_1"},
      {"a.tar.gz", "/Shared/Projects/a.tar.gz", {"a.tar.gz"}, "a.tar_1.gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Clears the previous case's results; the target folder is then made only so the existing
    // files can be written into it.
    fs::remove_all(root);
    fs::create_directories(folder);
    for (const std::string& e : c.existing) write_file(folder / e, "old " + e);
    const fs::path local = work / c.name;
    write_file(local, "new");
    ASSERT_TRUE(move_to_desktop("ann@acme", local, c.fs_path, root));
    EXPECT_FALSE(fs::exists(local));
    EXPECT_EQ(read_file(folder / c.expected), "new");
    for (const std::string& e : c.existing) EXPECT_EQ(read_file(folder / e), "old " + e);
  }
}

TEST(Dataguard, MoveToDesktopRefusesTraversalAndLeavesTheFile) {
  TempDir work, desk;
  const fs::path root = desk / "rescue";
  const fs::path local = work / "plan.xlsx";
  write_file(local, "data");
  // The refused move must create nothing: not even the root folder appears, and the local file
  // stays.
  EXPECT_FALSE(move_to_desktop("ann@acme", local, "/../../plan.xlsx", root));
  EXPECT_TRUE(fs::exists(local));
  EXPECT_FALSE(fs::exists(desk / "plan.xlsx"));
  EXPECT_FALSE(fs::exists(root));

  // A hostile user name lands inside the root all the same.
  ASSERT_TRUE(move_to_desktop("../../x@acme", local, "/plan.xlsx", root));
  // The name "../../x@acme" becomes the single folder ".._.._x@acme" directly below the root,
  // which the move creates since it was absent.
  EXPECT_EQ(read_file(root / ".._.._x@acme" / "plan.xlsx"), "data");
}

TEST(Dataguard, MoveToDesktopOfAMissingFileAnswersFalse) {
  TempDir work, desk;
  // A source that is gone gives false rather than an exception.
  EXPECT_FALSE(move_to_desktop("ann@acme", work / "gone.docx", "/gone.docx", desk.path()));
}

// A folder with documents beside scratch folders that the application removes during the walk: the
// documents are all still found, and the walk says it is not complete.
TEST(Dataguard, WalkerGoesOnPastFoldersThatVanishAndSaysItIsIncomplete) {
  TempDir dir;
  for (int i = 0; i < 12; ++i) {
    write_file(dir / ("doc" + std::to_string(i) + ".docx"), "d");
    fs::create_directories(dir / ("scratch" + std::to_string(i)) / "inner");
    write_file(dir / ("scratch" + std::to_string(i)) / "x.tmp", "t");
  }
  NonTempFileWalker walker(dir.path(), false);
  std::vector<std::string> found;
  bool removed = false;
  while (std::optional<fs::path> p = walker.next()) {
    found.push_back(p->filename().string());
    if (!removed) {
      // Scratch folders the walk has not yet entered are deleted under it after the first document
      // is yielded, so it meets entries that vanish.
      for (int i = 0; i < 12; ++i) fs::remove_all(dir / ("scratch" + std::to_string(i)));
      removed = true;
    }
  }
  // All twelve documents are still found, yet complete() reports that the walk saw less than the
  // folder held.
  EXPECT_EQ(found.size(), 12u);
  EXPECT_FALSE(walker.complete());

  NonTempFileWalker again(dir.path(), false);
  // The walk is drained first; complete() is meaningful only once next() has returned nullopt.
  while (again.next()) {
  }
  EXPECT_TRUE(again.complete());
  NonTempFileWalker missing(dir / "nowhere", false);
  EXPECT_FALSE(missing.next().has_value());
  // A missing folder counts as complete: there was nothing to read.
  EXPECT_TRUE(missing.complete());
}

TEST(Dataguard, WalkerOfAnUnreadableFolderIsIncomplete) {
  TempDir dir;
  write_file(dir / "plan.docx", "x");
  // DeepFolder leaves an entry under dir that the walk cannot read, so plan.docx alone is found
  // and the walk is incomplete.
  DeepFolder deep(dir.path());
  NonTempFileWalker walker(dir.path(), false);
  std::vector<std::string> found;
  while (std::optional<fs::path> p = walker.next()) found.push_back(p->filename().string());
  EXPECT_EQ(found, std::vector<std::string>{"plan.docx"});
  EXPECT_FALSE(walker.complete());
}

// A move whose source cannot be removed leaves nothing on the Desktop, so retries never pile up
// numbered copies; once the source can go, exactly one copy arrives.
TEST(Dataguard, FailedMoveLeavesNoCopyBehind) {
  TempDir work, desk;
  const fs::path root = desk / "rescue";
  const fs::path local = work / "plan.xlsx";
  write_file(local, "data");
  {
    ImmutableFolder frozen(work.path());
    // GTEST_SKIP ends the test here on a platform that cannot freeze the folder.
    if (!frozen.ok()) GTEST_SKIP() << "cannot make a folder immutable here";
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(move_to_desktop("ann@acme", local, "/Docs/plan.xlsx", root));
    EXPECT_EQ(read_file(local), "data");
    std::vector<fs::path> copies;
    if (fs::exists(root)) {
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) copies.push_back(e.path());
      }
    }
    // Five failed attempts leave no regular file anywhere under the root, so any copy made during
    // a failed move was taken away again.
    EXPECT_TRUE(copies.empty()) << copies.size() << " copies left behind";
  }
  // With the folder writable again, the file lands under its plain name and plan_1.xlsx does not
  // exist, proving no earlier attempt kept the name occupied.
  ASSERT_TRUE(move_to_desktop("ann@acme", local, "/Docs/plan.xlsx", root));
  EXPECT_EQ(read_file(root / "ann@acme" / "Docs" / "plan.xlsx"), "data");
  EXPECT_FALSE(fs::exists(root / "ann@acme" / "Docs" / "plan_1.xlsx"));
  EXPECT_FALSE(fs::exists(local));
}

}  // namespace
}  // namespace quildo
