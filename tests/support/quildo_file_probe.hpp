// SPDX-License-Identifier: Apache-2.0
// What the tests see of an edit session beyond its callers' view: single steps of a processing
// pass and the pass's bookkeeping. A friend of QuildoFile; tests only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "edit/lock_cache.hpp"
#include "edit/quildo_file.hpp"

namespace quildo {

struct QuildoFileProbe {
  static bool upload_file_policy(QuildoFile& f) { return f.upload_file_policy(); }
  static bool retain_lock_policy(QuildoFile& f) { return f.retain_lock_policy(); }
  static bool give_up_processing(QuildoFile& f) { return f.give_up_processing(); }
  static bool move_non_uploaded_files(QuildoFile& f, bool exclude) { return f.move_non_uploaded_files(exclude); }
  static std::filesystem::path upload_copy_path(const QuildoFile& f) { return f.upload_copy_path(); }
  static void commit_state(QuildoFile& f) { f.commit_state(); }
  static bool push_success(const QuildoFile& f) { return f.push_success_; }
  static bool push_forbidden(const QuildoFile& f) { return f.push_forbidden_; }
  static const std::optional<std::string>& store_name(const QuildoFile& f) { return f.store_name_; }
  static LocalFileStatus& local_file_status(QuildoFile& f) { return f.local_file_status_; }
  static const LocalFileStatus& local_file_status(const QuildoFile& f) { return f.local_file_status_; }
  static const SessionLock& lock(const QuildoFile& f) { return f.lock_; }
  static int processing_counter(const QuildoFile& f) { return f.processing_counter_; }
  static bool row_write_pending(const QuildoFile& f) { return f.row_write_pending_; }
};

}  // namespace quildo
