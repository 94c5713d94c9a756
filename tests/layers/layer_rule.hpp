// SPDX-License-Identifier: Apache-2.0
// The layer rule of src/: a folder includes only folders below it in the order of src/layers.txt;
// test code (files named *_test.cpp or *_test_*.hpp) may also include the test support and the
// simulator; a name without a folder is a header beside the including file or a build setting
// generated from src/const/<name>.in. Reads files only.
#pragma once

#include <filesystem>
#include <istream>
#include <string>
#include <vector>

namespace quildo::layers {

// The folders of src/ from the top down; the folders of one entry share a level and may not
// include each other.
using Levels = std::vector<std::vector<std::string>>;

// The levels of an order file: one level a line, its folders separated by blanks; '#' starts a
// comment. Throws std::runtime_error on a folder named twice or a file without folders.
Levels read_levels(std::istream& in);

struct Violation {
  std::string file;  // below the folder that holds src/, e.g. "src/web/server.cpp"
  int line = 0;      // 1-based; 0 for a folder missing from the order
  std::string message;
};

// The includes of every .cpp and .hpp file below `src` that break the rule, and every folder of
// `src` that the order leaves out, in the order of their paths and lines.
std::vector<Violation> check_tree(const Levels& levels, const std::filesystem::path& src);

}  // namespace quildo::layers
