// SPDX-License-Identifier: Apache-2.0
#include "app/profile_lock.hpp"

#include <charconv>

namespace quildo {

// The message is built from `folder` before it is moved into folder_, because the base class is
// always initialised before the members.
ProfileBusy::ProfileBusy(std::filesystem::path folder, std::optional<long> holder)
    : std::runtime_error("Quildo is already running with the profile folder " + folder.string()),
      folder_(std::move(folder)),
      holder_(holder) {}

std::optional<long> parse_lock_holder(std::string_view text) {
  // One "\n" and then one "\r" are stripped, so "4242\r\n" gives 4242, while "4242\n\n" keeps a
  // "\n" and fails the end check below.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  // Process ids have at most 10 digits on every system we run on.
  if (text.empty() || text.size() > 10) return std::nullopt;
  long pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace quildo
