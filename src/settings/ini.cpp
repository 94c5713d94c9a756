#include "settings/ini.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "core/log.hpp"
#include "core/text.hpp"

namespace quildo {

namespace {

constexpr std::string_view BLANKS = " \t\n\r\v\f";
constexpr std::string_view DEFAULT_SECTION = "DEFAULT";
constexpr int MAX_INTERPOLATION_DEPTH = 10;

std::string_view strip(std::string_view s) {
  const std::size_t first = s.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  const std::size_t last = s.find_last_not_of(BLANKS);
  return s.substr(first, last - first + 1);
}

std::string rstrip(std::string s) {
  const std::size_t last = s.find_last_not_of(BLANKS);
  s.erase(last == std::string::npos ? 0 : last + 1);
  return s;
}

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

void set_option(IniDocument::Items& items, std::string key, std::string value) {
  for (auto& [k, v] : items) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  items.emplace_back(std::move(key), std::move(value));
}

// Expands "%%" and "%(key)s" in `rest`, appending to `out`. `option` and `raw` name the value
// being read, for error messages.
void interpolate(const IniDocument::Items& map, std::string_view section, const std::string& option,
                 const std::string& raw, std::string_view rest, std::string& out, int depth) {
  if (depth > MAX_INTERPOLATION_DEPTH) {
    throw IniInterpolationError("Recursion limit exceeded in value substitution: option " + log::quote(option) +
                                " in section " + log::quote(section) +
                                " contains an interpolation key which cannot be substituted in " +
                                std::to_string(MAX_INTERPOLATION_DEPTH) + " steps. Raw value: " + log::quote(raw));
  }
  while (!rest.empty()) {
    const std::size_t p = rest.find('%');
    if (p == std::string_view::npos) {
      out += rest;
      return;
    }
    out += rest.substr(0, p);
    rest.remove_prefix(p);
    const char next = rest.size() > 1 ? rest[1] : '\0';
    if (next == '%') {
      out += '%';
      rest.remove_prefix(2);
    } else if (next == '(') {
      // "%(" name ")s" with a non-empty name free of ")".
      const std::size_t close = rest.find(')', 2);
      if (close == std::string_view::npos || close == 2 || close + 1 >= rest.size() || rest[close + 1] != 's') {
        throw IniInterpolationError("bad interpolation variable reference " + log::quote(rest));
      }
      const std::string key = ascii_lower(rest.substr(2, close - 2));
      rest.remove_prefix(close + 2);
      const std::string* value = lookup(map, key);
      if (value == nullptr) {
        throw IniInterpolationError("Bad value substitution: option " + log::quote(option) + " in section " +
                                    log::quote(section) + " contains an interpolation key " + log::quote(key) +
                                    " which is not a valid option name. Raw value: " + log::quote(raw));
      }
      if (value->find('%') != std::string::npos) {
        interpolate(map, section, option, raw, *value, out, depth + 1);
      } else {
        out += *value;
      }
    } else {
      throw IniInterpolationError("'%' must be followed by '%' or '(', found: " + log::quote(rest));
    }
  }
}

}  // namespace

IniParsingError::IniParsingError(std::string source, std::vector<std::pair<int, std::string>> errors)
    : IniError(parsing_error_message(source, errors)), source_(std::move(source)), errors_(std::move(errors)) {}

IniDocument::Section* IniDocument::find(std::string_view name) {
  if (name == DEFAULT_SECTION) return &defaults_;
  for (Section& s : sections_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

const IniDocument::Section* IniDocument::find(std::string_view name) const {
  return const_cast<IniDocument*>(this)->find(name);
}

bool IniDocument::has_section(std::string_view name) const { return name != DEFAULT_SECTION && find(name) != nullptr; }

IniDocument IniDocument::parse(std::string_view text, std::string_view source, std::string_view implicit_section) {
  // While reading, a value is the list of its lines; they are joined at the end.
  struct Pending {
    std::string section;
    std::string key;
    std::vector<std::string> parts;
  };
  IniDocument doc;
  std::vector<Pending> values;         // in order of first appearance per section
  std::optional<std::string> section;  // the current section, none before the first header
  std::optional<std::size_t> option;   // index into `values` of the value being continued
  std::size_t indent_level = 0;        // indentation of the line that opened the current entry
  std::vector<std::pair<int, std::string>> errors;

  auto open_section = [&](const std::string& name) {
    if (name != DEFAULT_SECTION && doc.find(name) == nullptr) doc.sections_.push_back(Section{name, {}});
    section = name;
    option.reset();
  };

  int lineno = 0;
  if (!implicit_section.empty()) {
    lineno = 1;
    open_section(std::string(implicit_section));
  }
  for (std::string_view line : split_lines(text)) {
    ++lineno;
    const std::string_view value = strip(line);
    const bool comment = !value.empty() && (value.front() == '#' || value.front() == ';');
    if (value.empty() || comment) {
      // An empty line inside a continued value stays part of it; comments vanish.
      if (!comment && option) values[*option].parts.emplace_back();
      continue;
    }
    const std::size_t indent = line.find_first_not_of(BLANKS);
    if (section && option && indent > indent_level) {
      values[*option].parts.emplace_back(value);
      continue;
    }
    indent_level = indent;
    const std::size_t close = value.rfind(']');
    if (value.front() == '[' && close != std::string_view::npos && close >= 2) {
      open_section(std::string(value.substr(1, close - 1)));
      continue;
    }
    const std::size_t eq = value.find('=');
    if (!section || eq == std::string_view::npos) {
      errors.emplace_back(lineno, std::string(line));
      continue;
    }
    const std::string key = ascii_lower(strip(value.substr(0, eq)));
    if (key.empty()) {
      // Remembered as an error; the value is not continued by the following lines.
      errors.emplace_back(lineno, std::string(line));
      option.reset();
      continue;
    }
    const std::string_view val = strip(value.substr(eq + 1));
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i].section == *section && values[i].key == key) found = i;
    }
    if (found) {
      values[*found].parts = {std::string(val)};
    } else {
      values.push_back(Pending{*section, key, {std::string(val)}});
      found = values.size() - 1;
    }
    option = found;
  }
  if (!errors.empty()) throw IniParsingError(std::string(source), std::move(errors));

  for (Pending& p : values) {
    std::string joined;
    for (std::size_t i = 0; i < p.parts.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += p.parts[i];
    }
    doc.find(p.section)->options.emplace_back(std::move(p.key), rstrip(std::move(joined)));
  }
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
    for (const auto& [k, v] : s->options) set_option(merged, k, v);
  }
  Items result;
  result.reserve(merged.size());
  for (const auto& [k, v] : merged) {
    std::string out;
    interpolate(merged, section, k, v, v, out, 1);
    result.emplace_back(k, std::move(out));
  }
  return result;
}

}  // namespace quildo
