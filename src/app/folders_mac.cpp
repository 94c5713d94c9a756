// Folder layout on macOS: ~/Library/VantrelQuildo, with the downloaded copies in ~/.quildo.
#include "app/folders_platform.hpp"

namespace quildo::folders_detail {

std::filesystem::path config_dir_path(const std::filesystem::path& home) { return home / "Library" / "VantrelQuildo"; }

std::filesystem::path temp_folder_path(const std::filesystem::path& home, const std::filesystem::path&) {
  return home / ".quildo";
}

}  // namespace quildo::folders_detail
