// SPDX-License-Identifier: Apache-2.0
// Constants of the notification queue: command codes, status codes with their message templates,
// and the texts of the Quit confirmation that the tray shows.
#pragma once

#include <string_view>

namespace quildo {

// Command codes of queue items.
inline constexpr int CMD_MESSAGE = 1;
inline constexpr int CMD_APP_STARTED = 3;
inline constexpr std::string_view CMD_MESSAGE_NAME = "Message";
inline constexpr std::string_view CMD_APP_STARTED_NAME = "App Started";
// Keys of an item's map.
inline constexpr std::string_view CMD_MESSAGE_TITLE = "title";
inline constexpr std::string_view CMD_MESSAGE_MSG = "message";

// Seconds the notification task waits for an item.
inline constexpr double NOTIFY_TIMEOUT = 1;
// Store name used when a producer gives none.
inline constexpr std::string_view DEFAULT_STORE = "Vantrel";

// Status codes of send_message().
inline constexpr int STATUS_DOWNLOADING = 1;
inline constexpr int STATUS_DOWNLOADED = 2;
inline constexpr int STATUS_UPLOADING = 3;
inline constexpr int STATUS_UPLOADED = 4;
inline constexpr int STATUS_UPLOAD_FAILED = 5;
inline constexpr int STATUS_DOWNLOAD_FAILED = 6;
inline constexpr int MSG_APP_STARTED = 7;
inline constexpr int STATUS_GIVE_UP_PROCESSING = 8;
inline constexpr int STATUS_MOVING_TO_DESKTOP = 9;
inline constexpr int STATUS_UPLOAD_FAILED_OFFLINE = 10;

// Title and message templates of a status code; "%(name)s" takes a named value, "%s" (app
// started only) the application name.
struct MessageTemplate {
  int code;
  std::string_view title;
  std::string_view message;
};

inline constexpr MessageTemplate MSG_DICT[] = {
    {STATUS_DOWNLOADING, "Downloading from %(store)s", "File is being downloaded."},
    {STATUS_DOWNLOADED, "Opening from %(store)s", "%(filename)s has downloaded successfully."},
    {STATUS_UPLOADING, "Saving to %(store)s", "%(filename)s is being saved to %(store)s."},
    {STATUS_UPLOADED, "Saved to %(store)s", "%(filename)s has been saved successfully to %(store)s."},
    {STATUS_UPLOAD_FAILED, "Saving Failed", "Failed to save file %(filename)s to %(store)s."},
    {STATUS_DOWNLOAD_FAILED, "Opening Failed", "Failed to open file %(filename)s from %(store)s."},
    {MSG_APP_STARTED, "%s started", "%s has started successfully."},
    {STATUS_GIVE_UP_PROCESSING, "Operation Failed", "Operation failed on file %(filename)s at %(store)s."},
    {STATUS_MOVING_TO_DESKTOP, "%(subtitle)s",
     "It has been moved to your Desktop. Please review and upload via %(cfs_url)s if needed."},
    {STATUS_UPLOAD_FAILED_OFFLINE, "No internet connection",
     "%(filename)s could not be saved to Vantrel. Your changes will be uploaded when you are back online."},
};

// Quit confirmation: the title takes the application name, the message the open files' names.
inline constexpr std::string_view ALERT_FILES_OPEN_TITLE = "%s Alert";
inline constexpr std::string_view ALERT_FILES_OPEN_MSG =
    "Following files are currently open and will not be saved to Vantrel. \n\n%s\n\n Do you really want to Quit?";
inline constexpr std::string_view ALERT_NO_OPEN_FILES = "Do you really want to Quit?";

}  // namespace quildo
