// SPDX-License-Identifier: Apache-2.0
// Reads a JSON request body in time and memory linear in its text, with bounds on what any one
// body may hold: nesting depth, values in all, and members of one object. A body past a bound is
// refused like a body that is not JSON, before a tree of it is built.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quildo {

struct JsonLimits {
  // Nothing the service accepts nests more than a few levels; deep nesting would only invite deep
  // recursion further on.
  int max_depth = 64;
  // An edit request holds a dozen values and its cookies; a status request one token per file
  // being edited. Each value costs some 100 bytes of tree.
  std::size_t max_values = 10000;
  // Objects are looked up by key in a list, so each member costs a scan of the ones before it.
  std::size_t max_members = 256;
};

// The body is not JSON, or is beyond a bound; what() says which.
class JsonBodyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The tree of `text`, keys in the order sent; a repeated key keeps its last value.
nlohmann::ordered_json read_json_body(std::string_view text, const JsonLimits& limits = {});

}  // namespace quildo
