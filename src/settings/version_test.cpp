// SPDX-License-Identifier: Apache-2.0
#include "settings/version.hpp"

#include <gtest/gtest.h>

namespace quildo {
namespace {

TEST(Version, DisplayAndDetailsAgreeWithTheBuild) {
  EXPECT_EQ(VERSION, "2.4.12");
  EXPECT_EQ(BUILD, "82");
  EXPECT_EQ(get_version_display(), "2.4.12.82");
  // Order of members and the build as text matter to the web page.
  EXPECT_EQ(get_version_details().dump(), R"({"major":2,"minor":4,"patch":12,"build":"82"})");
}

}  // namespace
}  // namespace quildo
