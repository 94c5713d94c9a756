// SPDX-License-Identifier: Apache-2.0
#include "settings/version.hpp"

#include <charconv>
#include <stdexcept>

#if __has_include("meta.hpp")
#include "meta.hpp"
#endif
#ifndef QUILDO_META_VERSION
// Used when meta.hpp is absent or leaves the macro undefined; "0.0.0" still splits into three
// zeros, so get_version_details() works in such a build.
#define QUILDO_META_VERSION "0.0.0"
#endif
#ifndef QUILDO_META_BUILD
#define QUILDO_META_BUILD "0"
#endif

namespace quildo {

const std::string_view VERSION = QUILDO_META_VERSION;
const std::string_view BUILD = QUILDO_META_BUILD;

namespace {

// The three whole numbers of VERSION; a build with a malformed version is a build error, so this
// throws rather than guessing.
struct VersionNumbers {
  long long major;
  long long minor;
  long long patch;
};

// Walks three pieces, each ending at the next dot except the last, and parses each as a whole
// number; any other shape throws std::logic_error quoting the whole string.
VersionNumbers split_version(std::string_view version) {
  long long parts[3] = {0, 0, 0};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t end = version.find('.', pos);
    if ((end == std::string_view::npos) != (i == 2)) {
      throw std::logic_error("malformed program version: " + std::string(version));
    }
    std::string_view piece = version.substr(pos, end == std::string_view::npos ? version.npos : end - pos);
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[i]);
    // Rejects empty pieces as in "2..4" and trailing text as in "12a", which from_chars alone
    // would accept as a numeric prefix.
    if (piece.empty() || ec != std::errc() || ptr != piece.data() + piece.size()) {
      throw std::logic_error("malformed program version: " + std::string(version));
    }
    pos = end + 1;
  }
  return {parts[0], parts[1], parts[2]};
}

}  // namespace

std::string get_version_display() { return std::string(VERSION) + "." + std::string(BUILD); }

nlohmann::ordered_json get_version_details() {
  const VersionNumbers v = split_version(VERSION);
  nlohmann::ordered_json details;
  details["major"] = v.major;
  details["minor"] = v.minor;
  details["patch"] = v.patch;
  details["build"] = std::string(BUILD);
  return details;
}

}  // namespace quildo
