// SPDX-License-Identifier: Apache-2.0
// Owner-only folders and files of Windows: the profile lives under the user's own AppData, whose
// inherited access list already keeps other users out, so only what is missing is created.
#include <fstream>

#include "core/owner_only.hpp"

namespace quildo {

OwnerOnly ensure_owner_only_folder(const std::filesystem::path& folder) {
  return std::filesystem::create_directories(folder) ? OwnerOnly::created : OwnerOnly::kept;
}

OwnerOnly ensure_owner_only_file(const std::filesystem::path& file) {
  if (std::filesystem::exists(file)) return OwnerOnly::kept;
  std::ofstream created(file, std::ios::binary | std::ios::app);
  if (!created) {
    throw std::filesystem::filesystem_error("cannot create the file", file,
                                            std::make_error_code(std::errc::permission_denied));
  }
  return OwnerOnly::created;
}

}  // namespace quildo
