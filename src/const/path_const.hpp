// SPDX-License-Identifier: Apache-2.0
// Constants of file names and folders that the edit sessions write or look for.
#pragma once

#include <string_view>

namespace quildo {

// The readme written beside every downloaded file, and its name when the cloud file itself is
// called "README.txt" (in any letter case), so that the readme never replaces the download.
inline constexpr std::string_view README_FILENAME = "README.txt";
inline constexpr std::string_view ALT_README_FILENAME = "README_VANTREL.txt";

// Folder on the user's Desktop that receives files which could not be uploaded.
inline constexpr std::string_view MOVE_FAILED_UPLOADS_FOLDER = "Vantrel Quildo Failed Uploads";

// Name of the snapshot that an upload takes of the local copy; never rescued.
inline constexpr std::string_view UPLOAD_COPY_FILENAME = "__qd_upload_copy";
// The snapshot's name when the local copy itself is called UPLOAD_COPY_FILENAME in some letter
// case (on a file system that folds case the two would be one file); a temporary name too.
inline constexpr std::string_view UPLOAD_COPY_FALLBACK_FILENAME = "__qd_upload_copy.tmp";

// Length of the random name of an edit folder.
inline constexpr int EDIT_FOLDER_NAME_LENGTH = 6;

}  // namespace quildo
