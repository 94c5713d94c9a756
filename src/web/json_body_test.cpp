// SPDX-License-Identifier: Apache-2.0
#include "web/json_body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quildo {
namespace {

// The dump shows the keys in the order sent ("z" before "a"), and the second "k" replaces the
// first instead of adding a member. A bare number or a bare string is a whole body too.
TEST(JsonBody, TreeKeepsOrderAndTheLastOfARepeatedKey) {
  const nlohmann::ordered_json body =
      read_json_body(R"({"z": 1, "a": [true, null, 1.5, -2, "x", {}], "m": {"k": 1, "k": 2}, "e": []})");
  EXPECT_EQ(body.dump(), R"({"z":1,"a":[true,null,1.5,-2,"x",{}],"m":{"k":2},"e":[]})");
  EXPECT_EQ(read_json_body("7"), 7);
  EXPECT_EQ(read_json_body(R"("\u00e9")"), "\xc3\xa9");
}

TEST(JsonBody, BoundsAndBrokenTextAreRefused) {
  // The bounds are small enough that one more item crosses each one. The containing array counts
  // as a value: array_of(19, "0") is 19 numbers plus the array, 20 values, so it is taken.
  // array_of(20, "0") makes 21, so it is refused.
  const JsonLimits limits{4, 20, 5};
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto array_of = [](int n, const std::string& item) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + item;
    return s + "]";
  };
  auto object_of = [](int n) {
    std::string s = "{";
    for (int i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\": 0";
    return s + "}";
  };
  struct Row {
    std::string name;
    std::string text;
    bool taken;
  };
  // Six repeated "a" keys are refused at a limit of 5 members, even though the tree would hold
  // one. Members are counted as sent, not after a repeated key replaces the earlier one.
  const std::vector<Row> rows = {
      {"depth at the limit", nested(4), true},
      {"depth past the limit", nested(5), false},
      {"values at the limit", array_of(19, "0"), true},
      {"values past the limit", array_of(20, "0"), false},
      {"empty objects count as values", array_of(20, "{}"), false},
      {"members at the limit", object_of(5), true},
      {"members past the limit", object_of(6), false},
      {"repeated keys count as members", R"({"a":1,"a":1,"a":1,"a":1,"a":1,"a":1})", false},
      {"not JSON", "{\"a\": ", false},
      {"trailing text", "{} x", false},
      {"empty", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.taken) {
      EXPECT_NO_THROW(read_json_body(row.text, limits));
    } else {
      EXPECT_THROW(read_json_body(row.text, limits), JsonBodyError);
    }
  }
}

// The text is about 240,000 bytes, but its 80,000 empty objects are far past the default of 10000
// values, so the value count refuses it.
TEST(JsonBody, DefaultBoundsRefuseAPathologicalBodyOfEmptyObjects) {
  std::string body = R"({"tokens": [], "x": [)";
  for (int i = 0; i < 80000; ++i) body += i ? ",{}" : "{}";
  body += "]}";
  EXPECT_THROW(read_json_body(body), JsonBodyError);
}

}  // namespace
}  // namespace quildo
