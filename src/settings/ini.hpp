// SPDX-License-Identifier: Apache-2.0
// A reader of INI text with the rules of config.txt.
//
//   - "=" is the only separator between key and value, and the first "=" on a line counts;
//     keys are compared in lower case; blanks around keys and values are stripped.
//   - A line whose first non-blank character is "#" or ";" is a comment; empty lines are skipped.
//   - A line indented deeper than its key line continues the value before it; the parts are
//     joined with "\n" (empty lines inside such a value are kept, trailing ones dropped).
//   - "[name]" opens a section; a name seen before continues that section, and a key given twice
//     keeps its last value (in the place of its first occurrence). Keys of "DEFAULT" count for
//     every section.
//   - Values are interpolated when read: "%%" is "%", "%(key)s" the value of another key of the
//     same section or of DEFAULT (up to 10 levels deep). An interpolated value longer than 64 KiB,
//     or a section whose values would grow by more than 1 MiB, is an interpolation error.
//
// Reading and interpolating take time linear in the size of the text and of the values produced.
//
// An IniDocument is a plain value; it is not safe to modify from several threads at once.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quildo {

// Any failure of the reader; what() is the full message.
class IniError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Lines that are none of the accepted forms. The message names the source and lists every bad
// line with its number: "Source contains parsing errors: '<source>'\n\t[line  N]: '<line>'".
class IniParsingError : public IniError {
 public:
  IniParsingError(std::string source, std::vector<std::pair<int, std::string>> errors);
  const std::string& source() const { return source_; }
  const std::vector<std::pair<int, std::string>>& errors() const { return errors_; }

 private:
  std::string source_;
  std::vector<std::pair<int, std::string>> errors_;
};

// A malformed "%" sequence, a reference to a missing key, references nested too deep, or a value
// that would grow past its bound.
class IniInterpolationError : public IniError {
 public:
  using IniError::IniError;
};

class IniDocument {
 public:
  using Items = std::vector<std::pair<std::string, std::string>>;

  // Parses `text`. `source` names the text in error messages. With a non-empty
  // `implicit_section`, the text is read as if "[implicit_section]" stood on a line before it
  // (that line is line 1). Throws IniParsingError.
  static IniDocument parse(std::string_view text, std::string_view source, std::string_view implicit_section = {});

  bool has_section(std::string_view name) const;
  // The keys of `section` after those of DEFAULT, each with its interpolated value. Throws
  // IniInterpolationError; std::out_of_range when the section does not exist.
  Items items(std::string_view section) const;
  // The value of `key` in `section` (or DEFAULT) without interpolation, if present.
  const std::string* raw(std::string_view section, std::string_view key) const;

 private:
  // Reads a text line by line into a document (ini.cpp).
  class Reader;
  struct Section {
    std::string name;
    Items options;  // in order of first appearance, raw values
  };
  Section* find(std::string_view name);
  const Section* find(std::string_view name) const;

  Section defaults_{"DEFAULT", {}};
  std::vector<Section> sections_;
  std::unordered_map<std::string, std::size_t> section_index_;  // name -> place in sections_
};

}  // namespace quildo
