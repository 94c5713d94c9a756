// SPDX-License-Identifier: Apache-2.0
#include "http_client/case_insensitive_dict.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/log.hpp"
#include "core/text.hpp"

namespace quildo {

namespace {}  // namespace

// Goes through set(), so a key repeated in another case keeps one entry. For example,
// {{"A","1"},{"a","2"}} leaves one entry, "a" with value "2", in first position.
CaseInsensitiveDict::CaseInsensitiveDict(std::initializer_list<std::pair<std::string, std::string>> items) {
  for (const auto& [k, v] : items) set(k, v);
}

// A linear scan with ascii_iequals over all entries, so each lookup costs O(size). It returns -1
// when no key matches.
std::ptrdiff_t CaseInsensitiveDict::index_of(std::string_view key) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (ascii_iequals(entries_[i].key, key)) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

// Looks the key up first, so a key in any case never yields a second entry.
void CaseInsensitiveDict::set(std::string_view key, std::string value) {
  std::ptrdiff_t i = index_of(key);
  if (i < 0) {
    entries_.push_back(Entry{std::string(key), std::move(value)});
  } else {
    // Replaces the entry in place, which keeps its position while taking the new key spelling and
    // value.
    entries_[static_cast<std::size_t>(i)] = Entry{std::string(key), std::move(value)};
  }
}

const std::string& CaseInsensitiveDict::at(std::string_view key) const {
  std::ptrdiff_t i = index_of(key);
  // The message repeats the key as it was asked, not as stored.
  if (i < 0) throw std::out_of_range("no such key: " + std::string(key));
  return entries_[static_cast<std::size_t>(i)].value;
}

// Returns a copy, so the result stays valid after the map changes. `at` instead returns a
// reference into entries_.
std::string CaseInsensitiveDict::get(std::string_view key, std::string_view fallback) const {
  std::ptrdiff_t i = index_of(key);
  return i < 0 ? std::string(fallback) : entries_[static_cast<std::size_t>(i)].value;
}

std::optional<std::string> CaseInsensitiveDict::find(std::string_view key) const {
  std::ptrdiff_t i = index_of(key);
  if (i < 0) return std::nullopt;
  return entries_[static_cast<std::size_t>(i)].value;
}

bool CaseInsensitiveDict::contains(std::string_view key) const { return index_of(key) >= 0; }

// Erasing from the vector shifts the later entries down, so their relative order is kept.
bool CaseInsensitiveDict::erase(std::string_view key) {
  std::ptrdiff_t i = index_of(key);
  if (i < 0) return false;
  entries_.erase(entries_.begin() + i);
  return true;
}

// Keys are lowered with ascii_lower; values are left as stored.
std::vector<std::pair<std::string, std::string>> CaseInsensitiveDict::lower_items() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.emplace_back(ascii_lower(e.key), e.value);
  return out;
}

// Keys are unique within each map. Equal sizes plus every entry found in `other` with an equal
// value therefore means the same set of pairs. Values compare with case.
bool CaseInsensitiveDict::operator==(const CaseInsensitiveDict& other) const {
  if (size() != other.size()) return false;
  for (const Entry& e : entries_) {
    std::ptrdiff_t i = other.index_of(e.key);
    if (i < 0 || other.entries_[static_cast<std::size_t>(i)].value != e.value) return false;
  }
  return true;
}

// Each key and value is passed through log::quote, giving for example {'Content-Type': 'b'}.
std::string CaseInsensitiveDict::to_string() const {
  std::string out = "{";
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) out += ", ";
    out += log::quote(entries_[i].key);
    out += ": ";
    out += log::quote(entries_[i].value);
  }
  out += '}';
  return out;
}

}  // namespace quildo
