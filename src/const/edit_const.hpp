// SPDX-License-Identifier: Apache-2.0
// Constants of edit sessions: the status and refresh-flag vocabularies and their timings.
#pragma once

#include <cstddef>
#include <string_view>

namespace quildo {

// Edit-session statuses (the empty text is "no status").
inline constexpr std::string_view FILE_STATUS_NONE = "";
inline constexpr std::string_view FILE_STATUS_DOWNLOADED = "downloaded";
inline constexpr std::string_view FILE_STATUS_UPLOADED = "uploaded";
inline constexpr std::string_view FILE_STATUS_LOCKED = "locked";
inline constexpr std::string_view FILE_STATUS_LOCKED_UPLOADED = "locked+uploaded";
inline constexpr std::string_view FILE_STATUS_UNLOCKED = "unlocked";
inline constexpr std::string_view FILE_STATUS_UNLOCKED_UPLOADED = "unlocked+uploaded";
inline constexpr std::string_view FILE_STATUS_PENDING_DELETE = "pending_delete";

// Refresh flag between the monitor and the web page.
inline constexpr std::string_view FS_REFRESH_NONE = "";
inline constexpr std::string_view FS_REFRESH_REQUIRED = "required";
inline constexpr std::string_view FS_REFRESH_NOT_REQUIRED = "not_required";

// Seconds.
inline constexpr double FILE_CLEANUP_DELAY = 60;          // a deleted local copy is given up after this
inline constexpr double FILE_CHANGED_RECENTLY_TIME = 10;  // quiet time before a finished copy goes
inline constexpr double UI_REFRESH_WAIT_TIMEOUT = 1800;   // a refresh flag nobody polls is dropped
inline constexpr double LOCK_REFRESH_INTERVAL = 540;      // a held lock is renewed this long after success

// Passes between two rescue scans of an edit folder.
inline constexpr int PRESERVE_UNEXPECTED_POLICY_INTERVAL = 60;

// Stands for a lock the cloud did not hand out a token for.
inline constexpr std::string_view DUMMY_LOCK_TOKEN = "DUMMY_TOKEN";
// Longest lock token taken from the cloud; a longer one is refused as a broken answer.
inline constexpr std::size_t MAX_LOCK_TOKEN_LENGTH = 4096;

// Attempts of the edit-session retry counters.
inline constexpr long long MAX_LOCK_ATTEMPTS = 3;
inline constexpr long long MAX_RETRIES = 9;

// The store name shown in notices once the user is resolved.
inline constexpr std::string_view STORE_NAME_VANTREL = "Vantrel";

}  // namespace quildo
