// SPDX-License-Identifier: Apache-2.0
// The demo page's HTML, script and style (sim/demo_page.hpp). The HTML carries two marks that the
// page fills in: @QUILDO@ (Quildo's address) and @USER@ (the signed-in cloud user).
#pragma once

#include <string_view>

namespace quildo::sim {

extern const std::string_view DEMO_PAGE_HTML;
extern const std::string_view DEMO_PAGE_JS;
extern const std::string_view DEMO_PAGE_CSS;

}  // namespace quildo::sim
