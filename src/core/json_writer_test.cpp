// SPDX-License-Identifier: Apache-2.0
#include "core/json_writer.hpp"

#include <gtest/gtest.h>

namespace quildo {
namespace {

TEST(JsonWriterTest, SeparatorsOrderAndEscapes) {
  struct Case {
    nlohmann::ordered_json value;
    std::string text;
  } cases[] = {
      {nlohmann::ordered_json::object(), "{}"},
      {nlohmann::ordered_json::array(), "[]"},
      {{{"zeta", 1}, {"alpha", {1, 2, "x"}}, {"mid", nullptr}}, R"({"zeta": 1, "alpha": [1, 2, "x"], "mid": null})"},
      {{{"nested", {{"b", true}, {"a", false}}}}, R"({"nested": {"b": true, "a": false}})"},
      {{{"path", "/Documents/Café.docx"}}, R"({"path": "/Documents/Caf\u00e9.docx"})"},
      {{{"emoji", "a\xF0\x9F\x98\x80z"}}, R"({"emoji": "a\ud83d\ude00z"})"},  // U+1F600 as a pair
      {{{"ctl", "q\"b\\n\n\t"}}, R"({"ctl": "q\"b\\n\n\t"})"},
      {{{"Ö", 1.5}}, R"({"\u00d6": 1.5})"},
      {{{"n", -3}, {"big", 12345678901234LL}, {"f", 2.0}}, R"({"n": -3, "big": 12345678901234, "f": 2.0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = to_json_text(c.value);
    EXPECT_EQ(text, c.text);
    for (char ch : text) EXPECT_LT(static_cast<unsigned char>(ch), 0x80);
    // ordered_json equality depends on member order, so this also proves that parsing and writing
    // keep the insertion order.
    EXPECT_EQ(nlohmann::ordered_json::parse(text), c.value) << "round trip";
  }
}

// A lone 0xFF byte is not valid UTF-8, so the scalar dump raises type_error instead of writing
// text.
TEST(JsonWriterTest, InvalidUtf8IsRefused) {
  EXPECT_THROW(to_json_text({{"bad", std::string("\xff")}}), nlohmann::json::type_error);
}

}  // namespace
}  // namespace quildo
