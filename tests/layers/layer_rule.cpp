// SPDX-License-Identifier: Apache-2.0
#include "layers/layer_rule.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace quildo::layers {
namespace {

// Folders outside src/ that only test code includes.
constexpr const char* TEST_ONLY_FOLDERS[] = {"support", "sim", "scenario"};

// The name between the quotes of an `#include "..."` line; empty for any other line.
std::string quoted_include(std::string_view line) {
  // skip_blanks drops spaces and tabs from the front of the view; calling it before '#', after '#'
  // and after "include" accepts spaced forms such as `  #  include "const/x.hpp"`.
  auto skip_blanks = [&line] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skip_blanks();
  // A line whose first non-blank character is not '#' gives nothing, so a commented-out `//
  // #include "..."` is never judged.
  if (!line.starts_with('#')) return {};
  line.remove_prefix(1);
  skip_blanks();
  if (!line.starts_with("include")) return {};
  // 7 is the length of "include".
  line.remove_prefix(7);
  skip_blanks();
  // Angle-bracket includes give an empty name and so are never judged.
  if (!line.starts_with('"')) return {};
  line.remove_prefix(1);
  const std::size_t close = line.find('"');
  // A line without a closing quote counts as no include.
  return close == std::string_view::npos ? std::string() : std::string(line.substr(0, close));
}

bool is_test_file(const std::string& name) {
  const std::string stem = std::filesystem::path(name).stem().string();
  // Matches stems such as "server_test" and "web_test_fixture"; "contest" fails both tests because
  // it has no underscore before "test".
  return stem.ends_with("_test") || stem.find("_test_") != std::string::npos;
}

class Rule {
 public:
  // Index 0 is the top level. read_levels refuses a folder named twice, so each folder maps to
  // exactly one level.
  Rule(const Levels& levels, const std::filesystem::path& src) : src_(src) {
    for (std::size_t i = 0; i < levels.size(); ++i) {
      for (const std::string& folder : levels[i]) level_of_[folder] = i;
    }
  }

  // Empty for a folder the order does not name.
  std::optional<std::size_t> level(const std::string& folder) const {
    const auto it = level_of_.find(folder);
    if (it == level_of_.end()) return std::nullopt;
    return it->second;
  }

  // Why `target` may not be included from the file `path` of `folder`; empty when it may.
  std::string refusal(const std::string& folder, const std::filesystem::path& path, const std::string& target) const {
    const std::size_t slash = target.find('/');
    if (slash == std::string::npos) {
      // A header beside the including file is allowed, whatever folder the file is in.
      if (std::filesystem::is_regular_file(path.parent_path() / target)) return {};
      // A name such as "build_config.hpp" is generated from src/const/build_config.hpp.in, so it
      // is judged as an include of the const folder.
      if (std::filesystem::is_regular_file(src_ / "const" / (target + ".in"))) return refusal_between(folder, "const");
      return "names no folder and is neither beside the file nor generated from src/const";
    }
    const std::string to = target.substr(0, slash);
    // Test-only folders are decided by the including file's name alone, before any level lookup,
    // so they need not appear in the order.
    if (std::find(std::begin(TEST_ONLY_FOLDERS), std::end(TEST_ONLY_FOLDERS), to) != std::end(TEST_ONLY_FOLDERS)) {
      return is_test_file(path.filename().string()) ? std::string() : to + " is for test code only";
    }
    // Checked before refusal_between, which dereferences both levels.
    if (!level(to)) return to + " is no folder of src/layers.txt";
    return refusal_between(folder, to);
  }

 private:
  // Both folders must have a level. An include within the same folder is always allowed.
  std::string refusal_between(const std::string& from, const std::string& to) const {
    if (from == to) return {};
    const std::size_t a = *level(from);
    const std::size_t b = *level(to);
    // A larger index is lower in the order. With app, web, core on levels 0, 1, 2, web including
    // core gives 2 > 1 and is allowed, while core including web points up.
    if (b > a) return {};
    if (b == a) return "points sideways: " + to + " is on the level of " + from;
    return "points up: " + to + " is above " + from;
  }

  std::filesystem::path src_;
  std::map<std::string, std::size_t> level_of_;
};

}  // namespace

Levels read_levels(std::istream& in) {
  Levels levels;
  std::vector<std::string> seen;
  std::string line;
  while (std::getline(in, line)) {
    // Cuts everything from '#' on, so a trailing comment is dropped and a comment-only line leaves
    // no words.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::vector<std::string> level;
    for (std::string folder; words >> folder;) {
      // `seen` spans every line, so a repeat throws whether it is on the same line or a later one.
      if (std::find(seen.begin(), seen.end(), folder) != seen.end()) {
        throw std::runtime_error("the folder " + folder + " is named twice");
      }
      seen.push_back(folder);
      level.push_back(folder);
    }
    // Blank lines make no empty level.
    if (!level.empty()) levels.push_back(std::move(level));
  }
  if (levels.empty()) throw std::runtime_error("no folders");
  return levels;
}

std::vector<Violation> check_tree(const Levels& levels, const std::filesystem::path& src) {
  const Rule rule(levels, src);
  std::vector<Violation> out;
  std::vector<std::filesystem::path> files;
  // Only the direct sub-folders of src form levels. Files lying directly in src are not checked.
  for (const auto& entry : std::filesystem::directory_iterator(src)) {
    if (!entry.is_directory()) continue;
    const std::string folder = entry.path().filename().string();
    if (!rule.level(folder)) {
      out.push_back({"src/" + folder, 0, "the folder is missing from src/layers.txt"});
      continue;
    }
    // Nested sub-folders belong to the level of their top folder.
    for (const auto& f : std::filesystem::recursive_directory_iterator(entry.path())) {
      const std::string ext = f.path().extension().string();
      if (f.is_regular_file() && (ext == ".cpp" || ext == ".hpp")) files.push_back(f.path());
    }
  }
  // Sorting makes the report follow path order rather than the directory iterator's order.
  std::sort(files.begin(), files.end());
  for (const std::filesystem::path& path : files) {
    const std::filesystem::path relative = std::filesystem::relative(path, src);
    // The first component of the path relative to src names the folder whose level judges the
    // include.
    const std::string folder = relative.begin()->string();
    const std::string shown = "src/" + relative.generic_string();
    std::ifstream in(path);
    std::string line;
    // Line numbers start at 1.
    for (int number = 1; std::getline(in, line); ++number) {
      const std::string target = quoted_include(line);
      if (target.empty()) continue;
      const std::string why = rule.refusal(folder, path, target);
      if (!why.empty()) out.push_back({shown, number, "#include \"" + target + "\" " + why});
    }
  }
  return out;
}

}  // namespace quildo::layers
