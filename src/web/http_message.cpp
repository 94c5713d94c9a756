// SPDX-License-Identifier: Apache-2.0
#include "web/http_message.hpp"

#include <algorithm>
#include <utility>

namespace quildo {

// Folds only the ASCII letters A to Z to lower case, so "Content-Type" and "content-type" compare
// equal and fall into one key range of HeaderFields; every other byte compares by its char value.
bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return fold(x) < fold(y);
  });
}

bool WebRequest::has_header(std::string_view name) const { return headers.find(name) != headers.end(); }

std::string WebRequest::get_header_value(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// Every earlier Content-Type field is erased before the new one goes in, so calling set_content
// again leaves a single Content-Type.
void WebResponse::set_content(std::string text, const std::string& content_type) {
  body = std::move(text);
  headers.erase("Content-Type");
  headers.emplace("Content-Type", content_type);
}

}  // namespace quildo
