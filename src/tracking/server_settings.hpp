// SPDX-License-Identifier: Apache-2.0
// ServerSettings: the handler of the "SERVER_SETTINGS" task, which asks the cloud domain of every
// signed-in user for its client settings every thirty minutes and hands the lowest crash-report
// sample rate ("sentrySampleRate") any of them asks for, never above 1.0, to the crash reporter.
//
// A domain's answer counts only when it is sound: a body past the client's bound, a body that is
// not JSON or has no "settings" object, and a rate that is not a number from 0 to 1 are set aside,
// and that domain contributes nothing while the others still count. Each such refusal is logged
// once: again only after the domain has answered soundly in between, or refuses differently.
// A tick in which no domain names a rate leaves the rate as it is.
//
// Ownership and threads: the database and the cloud clients are start-up's and must outlive the
// handler. Called only by its task's worker thread, which alone touches the refusal memory.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "core/task.hpp"
#include "tracking/user_scope.hpp"

namespace quildo {

class VantrelCache;
namespace db {
class Database;
}

// Receives the sample rate that the domains ask for (start-up: the crash reporter's
// update_sample_rate with the reason "config update").
using ApplySampleRate = std::function<void(double rate)>;

class ServerSettings : public TaskHandler {
 public:
  ServerSettings(Bus& bus, db::Database& db, VantrelCache& clouds, ApplySampleRate apply,
                 OpenUserScope open_scope = {});

  // Asks every user's domain in the order of the user rows (inside the user's scope), then hands
  // the lowest sound rate, capped at 1.0, to `apply`; nothing when no domain named one. An error
  // of the database ends the tick (the task logs it).
  void tick_active() override;

 private:
  // Logs that `domain`'s answer was set aside for `reason`, unless that was the last thing said
  // about it.
  void _refuse(const std::string& domain, const std::string& reason);

  db::Database& db_;
  VantrelCache& clouds_;
  const ApplySampleRate apply_;
  const OpenUserScope open_scope_;
  // The last refusal logged per cloud URL; a sound answer removes its entry.
  std::map<std::string, std::string> refused_;
};

}  // namespace quildo
