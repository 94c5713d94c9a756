// SPDX-License-Identifier: Apache-2.0
#include "settings/ini.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "core/log.hpp"
#include "core/text.hpp"

namespace quildo {

namespace {

constexpr std::string_view DEFAULT_SECTION = "DEFAULT";
constexpr int MAX_INTERPOLATION_DEPTH = 10;
// Longest interpolated value: config.txt's longest real value (a list of domains) is far shorter,
// while references nested a few levels deep can otherwise grow a short file to gigabytes.
constexpr std::size_t MAX_INTERPOLATED_VALUE = 64 * 1024;
// How much longer than their raw text all interpolated values of a section may be together.
constexpr std::size_t MAX_INTERPOLATION_GROWTH = 1024 * 1024;

// Splits at "\n", "\r\n" and "\r"; a line break at the very end does not start another line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
  return lines;
}

std::string parsing_error_message(const std::string& source, const std::vector<std::pair<int, std::string>>& errors) {
  std::string message = "Source contains parsing errors: " + log::quote(source);
  for (const auto& [lineno, line] : errors) {
    char number[32];
    std::snprintf(number, sizeof number, "%2d", lineno);
    message += "\n\t[line " + std::string(number) + "]: " + log::quote(line);
  }
  return message;
}

const std::string* lookup(const IniDocument::Items& items, std::string_view key) {
  for (const auto& [k, v] : items) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Expands the values of one section's map. Every key is expanded at most once (later references
// reuse the result), so the work is linear in the text written plus the text produced, whatever
// the references' fan-out; each result is bounded by MAX_INTERPOLATED_VALUE and all results
// together by the raw text plus MAX_INTERPOLATION_GROWTH.
class Expander {
 public:
  Expander(const IniDocument::Items& map, std::string_view section) : map_(map), section_(section) {
    for (std::size_t i = 0; i < map.size(); ++i) index_.emplace(map[i].first, i);
    // Each result is kept twice (once as it is handed out, once for later references).
    for (const auto& [k, v] : map) budget_ += 2 * v.size();
    budget_ += MAX_INTERPOLATION_GROWTH;
  }

  // The interpolated value of the key at `at`, for the option being read (`option`, `raw`).
  std::string expand_top(std::size_t at) {
    const std::string& option = map_[at].first;
    const std::string& raw = map_[at].second;
    if (raw.find('%') == std::string::npos) {
      _charge(option, raw);
      return raw;
    }
    std::string text = _expand(at, option, raw).text;
    _charge(option, text);
    return text;
  }

 private:
  struct Done {
    std::string text;
    int depth = 0;  // the deepest chain of values holding "%" that this one went through
  };

  [[noreturn]] void _depth_error(const std::string& option, const std::string& raw) const {
    throw IniInterpolationError("Recursion limit exceeded in value substitution: option " + log::quote(option) +
                                " in section " + log::quote(section_) +
                                " contains an interpolation key which cannot be substituted in " +
                                std::to_string(MAX_INTERPOLATION_DEPTH) + " steps. Raw value: " + log::quote(raw));
  }

  // Counts `text` against the bound of all results together.
  void _charge(const std::string& option, std::string_view text) {
    if (text.size() > budget_) {
      throw IniInterpolationError("Value substitution makes the section " + log::quote(section_) +
                                  " too large: option " + log::quote(option) + " would take it past " +
                                  std::to_string(MAX_INTERPOLATION_GROWTH) + " bytes more than its text");
    }
    budget_ -= text.size();
  }

  const Done& _expand(std::size_t at, const std::string& option, const std::string& raw) {
    if (auto it = done_.find(at); it != done_.end()) return it->second;
    // A key met again while it is being expanded refers to itself: no depth would ever do.
    if (!busy_.insert(at).second) _depth_error(option, raw);
    Done result;
    result.depth = 1;
    std::string_view rest = map_[at].second;
    auto append = [&](std::string_view piece) {
      if (result.text.size() + piece.size() > MAX_INTERPOLATED_VALUE) {
        throw IniInterpolationError("Value substitution makes option " + log::quote(map_[at].first) + " in section " +
                                    log::quote(section_) + " longer than " + std::to_string(MAX_INTERPOLATED_VALUE) +
                                    " bytes. Raw value: " + log::quote(map_[at].second));
      }
      result.text += piece;
    };
    while (!rest.empty()) {
      const std::size_t p = rest.find('%');
      if (p == std::string_view::npos) {
        append(rest);
        break;
      }
      append(rest.substr(0, p));
      rest.remove_prefix(p);
      const char next = rest.size() > 1 ? rest[1] : '\0';
      if (next == '%') {
        append("%");
        rest.remove_prefix(2);
      } else if (next == '(') {
        // "%(" name ")s" with a non-empty name free of ")".
        const std::size_t close = rest.find(')', 2);
        if (close == std::string_view::npos || close == 2 || close + 1 >= rest.size() || rest[close + 1] != 's') {
          throw IniInterpolationError("bad interpolation variable reference " + log::quote(rest));
        }
        const std::string key = ascii_lower(rest.substr(2, close - 2));
        rest.remove_prefix(close + 2);
        const auto found = index_.find(key);
        if (found == index_.end()) {
          throw IniInterpolationError("Bad value substitution: option " + log::quote(option) + " in section " +
                                      log::quote(section_) + " contains an interpolation key " + log::quote(key) +
                                      " which is not a valid option name. Raw value: " + log::quote(raw));
        }
        const std::string& value = map_[found->second].second;
        if (value.find('%') == std::string::npos) {
          append(value);
        } else {
          const Done& inner = _expand(found->second, option, raw);
          result.depth = std::max(result.depth, inner.depth + 1);
          append(inner.text);
        }
      } else {
        throw IniInterpolationError("'%' must be followed by '%' or '(', found: " + log::quote(rest));
      }
    }
    if (result.depth > MAX_INTERPOLATION_DEPTH) _depth_error(option, raw);
    busy_.erase(at);
    _charge(option, result.text);
    return done_.emplace(at, std::move(result)).first->second;
  }

  const IniDocument::Items& map_;
  std::string section_;
  std::unordered_map<std::string, std::size_t> index_;  // key -> place in map_
  std::unordered_map<std::size_t, Done> done_;          // expanded values, by place in map_
  std::unordered_set<std::size_t> busy_;                // values being expanded
  std::size_t budget_ = 0;                              // bytes the results may still take
};

}  // namespace

IniParsingError::IniParsingError(std::string source, std::vector<std::pair<int, std::string>> errors)
    : IniError(parsing_error_message(source, errors)), source_(std::move(source)), errors_(std::move(errors)) {}

IniDocument::Section* IniDocument::find(std::string_view name) {
  if (name == DEFAULT_SECTION) return &defaults_;
  const auto it = section_index_.find(std::string(name));
  return it == section_index_.end() ? nullptr : &sections_[it->second];
}

const IniDocument::Section* IniDocument::find(std::string_view name) const {
  return const_cast<IniDocument*>(this)->find(name);
}

bool IniDocument::has_section(std::string_view name) const { return name != DEFAULT_SECTION && find(name) != nullptr; }

// Reads the lines of one text into a document, keeping what the lines before have opened: the
// current section and the value that indented lines continue.
class IniDocument::Reader {
 public:
  explicit Reader(IniDocument& doc) : doc_(doc) {}

  void open_section(const std::string& name) {
    if (name != DEFAULT_SECTION && doc_.find(name) == nullptr) {
      doc_.section_index_.emplace(name, doc_.sections_.size());
      doc_.sections_.push_back(Section{name, {}});
    }
    section_ = name;
    option_.reset();
  }

  // One line of the text; a line that is neither a header, an option, a continuation, a comment
  // nor empty is remembered as an error with its number.
  void read(std::string_view line, int lineno) {
    const std::string_view value = trim(line);
    const bool comment = !value.empty() && (value.front() == '#' || value.front() == ';');
    if (value.empty() || comment) {
      // An empty line inside a continued value stays part of it; comments vanish.
      if (!comment && option_) values_[*option_].parts.emplace_back();
      return;
    }
    const std::size_t indent = line.find_first_not_of(ASCII_WHITESPACE);
    if (section_ && option_ && indent > indent_level_) {
      values_[*option_].parts.emplace_back(value);
      return;
    }
    indent_level_ = indent;
    const std::size_t close = value.rfind(']');
    if (value.front() == '[' && close != std::string_view::npos && close >= 2) {
      open_section(std::string(value.substr(1, close - 1)));
      return;
    }
    const std::size_t eq = value.find('=');
    if (!section_ || eq == std::string_view::npos) {
      errors_.emplace_back(lineno, std::string(line));
      return;
    }
    _set_option(line, lineno, ascii_lower(trim(value.substr(0, eq))), trim(value.substr(eq + 1)));
  }

  // Raises the errors of the text, if any; otherwise joins every value's lines into the document.
  void finish(std::string_view source) {
    if (!errors_.empty()) throw IniParsingError(std::string(source), std::move(errors_));
    for (Pending& p : values_) {
      std::string joined;
      for (std::size_t i = 0; i < p.parts.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += p.parts[i];
      }
      doc_.find(p.section)->options.emplace_back(std::move(p.key), std::string(trim_end(joined)));
    }
  }

 private:
  // While reading, a value is the list of its lines; they are joined at the end.
  struct Pending {
    std::string section;
    std::string key;
    std::vector<std::string> parts;
  };

  void _set_option(std::string_view line, int lineno, const std::string& key, std::string_view val) {
    if (key.empty()) {
      // Remembered as an error; the value is not continued by the following lines.
      errors_.emplace_back(lineno, std::string(line));
      option_.reset();
      return;
    }
    const auto [slot, added] = value_index_.try_emplace(*section_ + '\0' + key, values_.size());
    if (added) {
      values_.push_back(Pending{*section_, key, {std::string(val)}});
    } else {
      values_[slot->second].parts = {std::string(val)};
    }
    option_ = slot->second;
  }

  IniDocument& doc_;
  std::vector<Pending> values_;  // in order of first appearance per section
  // Place in `values_` of each (section, key): "section\0key" (a section name holds no line break).
  std::unordered_map<std::string, std::size_t> value_index_;
  std::optional<std::string> section_;  // the current section, none before the first header
  std::optional<std::size_t> option_;   // index into `values_` of the value being continued
  std::size_t indent_level_ = 0;        // indentation of the line that opened the current entry
  std::vector<std::pair<int, std::string>> errors_;
};

IniDocument IniDocument::parse(std::string_view text, std::string_view source, std::string_view implicit_section) {
  IniDocument doc;
  Reader reader(doc);
  int lineno = 0;
  if (!implicit_section.empty()) {
    lineno = 1;
    reader.open_section(std::string(implicit_section));
  }
  for (std::string_view line : split_lines(text)) reader.read(line, ++lineno);
  reader.finish(source);
  return doc;
}

const std::string* IniDocument::raw(std::string_view section, std::string_view key) const {
  const std::string k = ascii_lower(key);
  if (const Section* s = find(section)) {
    if (const std::string* v = lookup(s->options, k)) return v;
  }
  return lookup(defaults_.options, k);
}

IniDocument::Items IniDocument::items(std::string_view section) const {
  const Section* s = find(section);
  if (s == nullptr) throw std::out_of_range("no section " + log::quote(section));
  Items merged = defaults_.options;
  if (s != &defaults_) {
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < merged.size(); ++i) index.emplace(merged[i].first, i);
    for (const auto& [k, v] : s->options) {
      const auto [slot, added] = index.try_emplace(k, merged.size());
      if (added) {
        merged.emplace_back(k, v);
      } else {
        merged[slot->second].second = v;
      }
    }
  }
  Expander expander(merged, section);
  Items result;
  result.reserve(merged.size());
  for (std::size_t i = 0; i < merged.size(); ++i) result.emplace_back(merged[i].first, expander.expand_top(i));
  return result;
}

}  // namespace quildo
