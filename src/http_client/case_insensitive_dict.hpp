// SPDX-License-Identifier: Apache-2.0
// CaseInsensitiveDict: an ordered text-to-text map (response headers) whose keys compare without
// regard to letter case.
//
// Each entry is stored under its key's lower-case form and remembers the key as last written and
// the value. Assigning an existing key (in any case) replaces the value and the remembered key
// but keeps the entry's first position. Iteration yields (remembered key, value) in insertion
// order. Not safe for concurrent modification.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quildo {

class CaseInsensitiveDict {
 public:
  struct Entry {
    std::string key;  // as last written
    std::string value;
  };
  using const_iterator = std::vector<Entry>::const_iterator;

  CaseInsensitiveDict() = default;
  CaseInsensitiveDict(std::initializer_list<std::pair<std::string, std::string>> items);

  // Sets `key` (any case) to `value`.
  void set(std::string_view key, std::string value);
  // The value of `key`; throws std::out_of_range when missing.
  const std::string& at(std::string_view key) const;
  // The value of `key`, or `fallback` when missing.
  std::string get(std::string_view key, std::string_view fallback = {}) const;
  std::optional<std::string> find(std::string_view key) const;
  bool contains(std::string_view key) const;
  // Removes `key`; returns whether it was present.
  bool erase(std::string_view key);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // (lower-case key, value) pairs in insertion order.
  std::vector<std::pair<std::string, std::string>> lower_items() const;
  // An independent map with the same keys and values.
  CaseInsensitiveDict copy() const { return *this; }
  // Compares the lower-case key/value pairs (as sets, order does not matter).
  bool operator==(const CaseInsensitiveDict& other) const;
  // The same comparison against any list of (key, value) pairs, such as a plain map.
  template <class Map>
  bool equals(const Map& other) const {
    CaseInsensitiveDict d;
    for (const auto& [k, v] : other) d.set(k, v);
    return *this == d;
  }
  // Text form of a plain map of (remembered key, value): {'Key': 'value', ...}.
  std::string to_string() const;

 private:
  std::ptrdiff_t index_of(std::string_view key) const;
  std::vector<Entry> entries_;
};

}  // namespace quildo
