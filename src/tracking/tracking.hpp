// SPDX-License-Identifier: Apache-2.0
// Tracking: the handler of the "TRACKING" task, which reports this device (host name, operating
// system, program version) to the cloud domain of every signed-in user, every six hours.
//
// Ownership and threads: the database and the cloud clients are start-up's and must outlive the
// handler; it keeps nothing between ticks, so a user added by sign-in is reported from the next
// tick on. Called only by its task's worker thread.
#pragma once

#include "core/task.hpp"
#include "tracking/user_scope.hpp"

namespace quildo {

class VantrelCache;
namespace db {
class Database;
}

class Tracking : public TaskHandler {
 public:
  Tracking(Bus& bus, db::Database& db, VantrelCache& clouds, OpenUserScope open_scope = {});

  // Reports the device to each user's domain in the order of the user rows, inside the user's
  // scope. A failed report is logged by the cloud client and the next user is reported all the
  // same; an error of the database ends the tick (the task logs it).
  void tick_active() override;

 private:
  db::Database& db_;
  VantrelCache& clouds_;
  const OpenUserScope open_scope_;
};

}  // namespace quildo
