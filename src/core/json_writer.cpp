// SPDX-License-Identifier: Apache-2.0
#include "core/json_writer.hpp"

namespace quildo {

namespace {

void write_value(const nlohmann::ordered_json& v, std::string& out) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [name, member] : v.items()) {
        if (!first) out += ", ";
        first = false;
        // A name is written exactly as a string value.
        out += nlohmann::ordered_json(name).dump(-1, ' ', true);
        out += ": ";
        write_value(member, out);
      }
      out += '}';
      return;
    }
    case nlohmann::ordered_json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += ", ";
        first = false;
        write_value(element, out);
      }
      out += ']';
      return;
    }
    default:
      // Scalars: strings with every non-ASCII character escaped (surrogate pairs above U+FFFF);
      // numbers in their shortest round-trip form.
      out += v.dump(-1, ' ', true);
      return;
  }
}

}  // namespace

std::string to_json_text(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(value, out);
  return out;
}

}  // namespace quildo
