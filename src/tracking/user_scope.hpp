// SPDX-License-Identifier: Apache-2.0
// The seam through which the reporting tasks tag what happens for one cloud user: around each
// user's request they open a crash-report scope with the user's name, the domain tag of the cloud
// URL and the device id, on the calling thread, for as long as the returned handle lives. Start-up
// connects it to the crash reporter; an empty function opens nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quildo {

class Vantrel;

using OpenUserScope = std::function<std::shared_ptr<void>(const std::string& user, const std::string& domain,
                                                          const std::string& device_id)>;

// The scope of `cloud`'s user through `open` (nullptr when `open` is empty).
std::shared_ptr<void> open_user_scope(const OpenUserScope& open, const Vantrel& cloud);

}  // namespace quildo
