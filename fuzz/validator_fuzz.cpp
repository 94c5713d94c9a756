// SPDX-License-Identifier: Apache-2.0
// A request body as the service reads it, then every schema and validator object on it: the body
// reader keeps its bounds, and a rule answers with its value or a refusal, nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "web/json_body.hpp"
#include "web/validator.hpp"

namespace {

using Json = nlohmann::ordered_json;

struct Depth {
  int levels = 0;
  std::size_t values = 0;
  std::size_t widest = 0;
};

void measure(const Json& v, int level, Depth& d) {
  ++d.values;
  if (level > d.levels) d.levels = level;
  if (v.is_object()) d.widest = std::max(d.widest, v.size());
  if (v.is_structured()) {
    for (const Json& child : v) measure(child, level + 1, d);
  }
}

// The rules the service applies to outside input; without a signature check a domain is refused.
const std::vector<quildo::RulePtr>& rules() {
  static const std::vector<quildo::RulePtr> all = [] {
    using namespace quildo;
    return std::vector<RulePtr>{
        status_schema(),
        edit_schema(nullptr),
        origin_validator(nullptr),
        std::make_shared<Length>(),
        std::make_shared<Length>(2, 8),
        std::make_shared<Url>(),
        std::make_shared<Url>("https"),
        std::make_shared<Path>(),
        std::make_shared<FileExtension>(),
        chain({strip_blanks(), upper_case(), literal("CFS")}),
        list_of(integer_type()),
        object_schema({{"a", text_type()}, {"b", integer_type(), true}}, false),
    };
  }();
  return all;
}

void apply_rules(const Json& value, const quildo::ValidationContext& context) {
  for (const quildo::RulePtr& rule : rules()) {
    try {
      (void)rule->validate(value, context);
    } catch (const quildo::ValidationError& e) {
      (void)quildo::json_repr(value);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const quildo::JsonLimits limits;
  Json body;
  try {
    body = quildo::read_json_body(text, limits);
  } catch (const quildo::JsonBodyError&) {
    // Not JSON, or past a bound: each text is still a header value for the validators.
    apply_rules(Json(std::string(text)), {std::string(text)});
    return 0;
  }
  Depth d;
  measure(body, 1, d);
  if (d.levels > limits.max_depth + 1 || d.values > limits.max_values || d.widest > limits.max_members) std::abort();
  // What was read is what was sent: its text reads back to the same tree.
  if (Json::parse(body.dump()) != body) std::abort();

  quildo::ValidationContext context;
  if (body.is_object() && body.contains("origin") && body["origin"].is_string()) {
    context.origin = body["origin"].get<std::string>();
  }
  apply_rules(body, context);
  if (body.is_structured()) {
    for (const Json& member : body) apply_rules(member, context);
  }
  return 0;
}
