// SPDX-License-Identifier: Apache-2.0
// Constants of the local database: file, table and column names, the storage type of cloud users,
// the connection settings.
#pragma once

#include <string_view>

namespace quildo {

// Tables, in the order in which they are created.
inline constexpr std::string_view TBL_USER = "user";
inline constexpr std::string_view TBL_FSFILE = "fsfile";
inline constexpr std::string_view TBL_DOMAINS = "domains";
inline constexpr std::string_view TBL_COOKIES = "cookies";
inline constexpr std::string_view TBL_OBJECTS = "objects";

// Columns of `user`, in table order.
inline constexpr std::string_view COL_STORAGE_TYPE = "storage_type";
inline constexpr std::string_view COL_USERNAME = "username";
inline constexpr std::string_view COL_FS_URL = "fs_url";
inline constexpr std::string_view COL_ACCESS_TOKEN = "access_token";
inline constexpr std::string_view COL_DETAILS = "details";
inline constexpr std::string_view COL_LOCAL_USER_ID = "local_user_id";

// Columns of `fsfile`, in table order (the last two are COL_LOCAL_USER_ID and this one).
inline constexpr std::string_view COL_LOCAL_PATH = "local_path";
inline constexpr std::string_view COL_FS_PATH = "fs_path";
inline constexpr std::string_view COL_MTIME = "mtime";
inline constexpr std::string_view COL_CHECKSUM = "checksum";
inline constexpr std::string_view COL_STATUS = "status";
inline constexpr std::string_view COL_FS_REFRESH = "fs_refresh";
inline constexpr std::string_view COL_LOCK_TOKEN = "lock_token";
inline constexpr std::string_view COL_LOCAL_FILE_TOKEN = "local_file_token";

// Columns of `domains`.
inline constexpr std::string_view COL_REVISION = "revision";
inline constexpr std::string_view COL_SIGNATURE = "signature";
inline constexpr std::string_view COL_SUBJECT = "subject";
inline constexpr std::string_view COL_ORIGIN = "origin";

// Columns of `cookies`.
inline constexpr std::string_view COL_COOKIES = "cookies";

// Columns of `objects`.
inline constexpr std::string_view COL_VALUE = "value";
inline constexpr std::string_view COL_NAME = "name";
inline constexpr std::string_view COL_VERSION = "version";

// Storage type of every user row that Quildo creates.
inline constexpr std::string_view STORAGE_TYPE_CFS = "CFS";

// Edit-session statuses under which the cloud copy is locked by this device.
inline constexpr std::string_view DB_STATUS_LOCKED = "locked";
inline constexpr std::string_view DB_STATUS_LOCKED_UPLOADED = "locked+uploaded";

// A statement that meets a lock held by another process waits this long before it fails.
inline constexpr int DB_BUSY_TIMEOUT_MS = 5000;

}  // namespace quildo
