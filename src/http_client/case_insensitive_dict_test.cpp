// SPDX-License-Identifier: Apache-2.0
#include "http_client/case_insensitive_dict.hpp"

#include <gtest/gtest.h>

#include <map>

namespace quildo {
namespace {

// Sets content-type, then X-Other, then Content-Type. The map must still hold 2 entries, with the
// content-type entry first, spelled "Content-Type" and holding "b".
TEST(CaseInsensitiveDictTest, LaterKeyReplacesValueAndCaseButKeepsPosition) {
  CaseInsensitiveDict d;
  d.set("content-type", "a");
  d.set("X-Other", "1");
  d.set("Content-Type", "b");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d.at("CONTENT-TYPE"), "b");
  EXPECT_EQ(d.begin()->key, "Content-Type");
  EXPECT_EQ(d.begin()->value, "b");
  EXPECT_EQ((d.lower_items()),
            (std::vector<std::pair<std::string, std::string>>{{"content-type", "b"}, {"x-other", "1"}}));
  // to_string prints the remembered spellings, not the lower-case forms.
  EXPECT_EQ(d.to_string(), "{'Content-Type': 'b', 'X-Other': '1'}");
}

TEST(CaseInsensitiveDictTest, LookupsEraseCopyAndEquality) {
  // The single-pair initializer list goes through set(), like any other insertion.
  CaseInsensitiveDict d{{"Retry-After", "120"}};
  EXPECT_THROW(d.at("missing"), std::out_of_range);
  EXPECT_EQ(d.get("missing", "none"), "none");
  EXPECT_EQ(d.get("retry-after"), "120");
  EXPECT_EQ(d.find("RETRY-AFTER"), std::optional<std::string>("120"));
  EXPECT_FALSE(d.find("x"));
  EXPECT_TRUE(d.contains("rEtRy-AfTeR"));

  // copy() returns a value copy, so setting on c must leave d at "120".
  CaseInsensitiveDict c = d.copy();
  c.set("retry-after", "5");
  EXPECT_EQ(d.at("Retry-After"), "120") << "copy is independent";
  EXPECT_FALSE(c == d);
  EXPECT_TRUE(c.equals(std::map<std::string, std::string>{{"RETRY-after", "5"}}));
  // The sizes differ (1 against 2), so equality fails before any value is compared.
  EXPECT_FALSE(c.equals(std::map<std::string, std::string>{{"retry-after", "5"}, {"x", "y"}}));
  // Shows that both key case and insertion order are ignored by ==.
  EXPECT_TRUE((CaseInsensitiveDict{{"A", "1"}, {"b", "2"}} == CaseInsensitiveDict{{"B", "2"}, {"a", "1"}}));

  EXPECT_TRUE(c.erase("RETRY-AFTER"));
  // A second erase of the same key finds nothing and returns false.
  EXPECT_FALSE(c.erase("retry-after"));
  EXPECT_TRUE(c.empty());
}

}  // namespace
}  // namespace quildo
