// SPDX-License-Identifier: Apache-2.0
// Folders and files that only their owner may read: the profile folder and the files that hold
// tokens or cookies (the database). Each call creates what is missing owner-only and takes the
// group's and others' permissions away from what it finds wider, so a profile made by an older
// version, or copied with a loose umask, is tightened at the next start.
//
// On Windows a profile under the user's own AppData is already closed to other users by its
// inherited access list: both calls only create what is missing there.
//
// Stateless; safe from any thread.
#pragma once

#include <filesystem>

namespace quildo {

// What an owner-only call did.
enum class OwnerOnly { kept, created, tightened };

// Makes `folder` (and its missing parents, with the default permissions) exist, the folder itself
// readable only by its owner (0700). Throws std::filesystem::filesystem_error when it cannot be
// created or changed.
OwnerOnly ensure_owner_only_folder(const std::filesystem::path& folder);

// Makes `file` exist (empty when created) with owner-only permissions (0600); its folder must
// exist. Never follows a symbolic link at the path's end. Throws std::filesystem::filesystem_error
// when it cannot be created or changed.
OwnerOnly ensure_owner_only_file(const std::filesystem::path& file);

}  // namespace quildo
