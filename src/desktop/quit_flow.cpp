// SPDX-License-Identifier: Apache-2.0
#include "desktop/quit_flow.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "const/client_const.hpp"
#include "const/notify_const.hpp"
#include "const/systray_const.hpp"
#include "core/log.hpp"

namespace quildo {
namespace {

// `tmpl` with its one "%s" replaced by `value`.
std::string fill_s(std::string_view tmpl, std::string_view value) {
  // Only the first "%s" is replaced and a template without one comes back unchanged; for example
  // "A %s B" with "X" gives "A X B", and `at + 2` skips both characters of the marker.
  const std::size_t at = tmpl.find("%s");
  if (at == std::string_view::npos) return std::string(tmpl);
  return std::string(tmpl.substr(0, at)) + std::string(value) + std::string(tmpl.substr(at + 2));
}

}  // namespace

std::string quit_confirmation_title() { return fill_s(ALERT_FILES_OPEN_TITLE, APP_NAME); }

std::string quit_confirmation_message(const std::vector<std::string>& names) {
  // With nothing open, the separate no-files text is shown as it is, not the list template with an
  // empty list.
  if (names.empty()) return std::string(ALERT_NO_OPEN_FILES);
  std::string list;
  // The list is capped at MAX_ALERT_FILE_NAMES: with three names over the cap, the cap's worth are
  // listed and "and 3 more" follows.
  const std::size_t shown = std::min(names.size(), MAX_ALERT_FILE_NAMES);
  for (std::size_t i = 0; i < shown; ++i) {
    // Names are joined by newlines with none before the first or after the last.
    if (i > 0) list += '\n';
    list += names[i];
  }
  if (names.size() > shown) list += "\nand " + std::to_string(names.size() - shown) + " more";
  return fill_s(ALERT_FILES_OPEN_MSG, list);
}

QuitFlow::QuitFlow(QuitFlowHooks hooks) : hooks_(std::move(hooks)) {}

std::intptr_t QuitFlow::on_command(std::uintptr_t wparam, std::intptr_t lparam) {
  // The high word, such as a notification code, is dropped, so 0x10000 | CMD_EXIT_ID still quits.
  const unsigned id = static_cast<unsigned>(wparam & 0xffffu);
  if (id != CMD_EXIT_ID) {
    log::info("invalid command id: {}", CTX_SYSTRAY, id);
    return 0;
  }
  // Only this exact lParam forces; every other value is a user's quit.
  const bool forced = lparam == CMD_EXIT_PARAM_FORCE;
  log::info(forced ? "received forced quit signal" : "received quit signal from user", CTX_SYSTRAY);
  _quit(forced);
  return 0;
}

void QuitFlow::_quit(bool forced) {
  std::vector<std::string> open_names;
  try {
    // The sweep runs on every quit, forced or not, and before the check on an open box, so a Quit
    // during the confirmation still sweeps.
    open_names = hooks_.sweep();
  } catch (...) {
    log::exception("Cleaning up edit sessions before quitting failed", CTX_SYSTRAY);
    // An installer's forced quit must not be held up by a failed clean-up; the next start sweeps
    // again. A person's quit stops here, so nothing of theirs is left behind unnoticed.
    if (!forced) return;
  }
  // This comes before the check on the open box, so a forced quit ends the process even while a
  // confirmation is on screen.
  if (forced) {
    hooks_.end_process();
    return;
  }
  // confirm may run a message loop that delivers a second Quit; that nested call returns here
  // instead of opening a second box.
  if (message_is_displayed_) return;
  try {
    // The flag is raised before confirm so nested calls made during it see the box as shown.
    message_is_displayed_ = true;
    const bool yes = hooks_.confirm(quit_confirmation_title(), quit_confirmation_message(open_names));
    message_is_displayed_ = false;
    if (!yes) {
      log::info("Quit aborted by user", CTX_SYSTRAY);
      return;
    }
    hooks_.exit_bus();
  } catch (...) {
    // The flag is lowered on failure too, or every later Quit would ask nothing.
    message_is_displayed_ = false;
    log::exception("Quitting failed; Quildo keeps running", CTX_SYSTRAY);
  }
}

}  // namespace quildo
