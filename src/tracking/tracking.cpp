// SPDX-License-Identifier: Apache-2.0
#include "tracking/tracking.hpp"

#include "api/cfs.hpp"
#include "state/db.hpp"

namespace quildo {

// An empty opener gives nullptr. Otherwise the opener receives the user, the domain tag of the
// cloud URL and the device id, and each of the last two is passed as "" when absent.
std::shared_ptr<void> open_user_scope(const OpenUserScope& open, const Vantrel& cloud) {
  if (!open) return nullptr;
  return open(cloud.user(), get_vantrel_domain(cloud.cfs_url()).value_or(""), cloud.uuid().value_or(""));
}

Tracking::Tracking(Bus& bus, db::Database& db, VantrelCache& clouds, OpenUserScope open_scope)
    : TaskHandler(bus), db_(db), clouds_(clouds), open_scope_(std::move(open_scope)) {}

// Users are taken in row order. The scope handle is released only after the post returns, so each
// report goes out inside its user's scope.
void Tracking::tick_active() {
  for (const db::UserRow& row : db_.get_all_cfs_users()) {
    const std::shared_ptr<Vantrel> cloud = clouds_.get_vantrel_obj(row.username, row.fs_url);
    const std::shared_ptr<void> scope = open_user_scope(open_scope_, *cloud);
    cloud->post_device_tracking_info();
  }
}

}  // namespace quildo
