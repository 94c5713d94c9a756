// SPDX-License-Identifier: Apache-2.0
// The shell's known Desktop folder: it follows folder redirection and cloud backup of the
// Desktop, where %USERPROFILE%\Desktop would be an empty or missing folder.
// clang-format off
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

#include <memory>

#include "desktop/desktop_folder.hpp"
#include "settings/folders.hpp"

namespace quildo {
namespace {

struct CoTaskMemFree_ {
  void operator()(wchar_t* p) const { ::CoTaskMemFree(p); }
};

}  // namespace

std::filesystem::path get_desktop_folder() {
  wchar_t* raw = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_Desktop, KF_FLAG_DEFAULT, nullptr, &raw);
  std::unique_ptr<wchar_t, CoTaskMemFree_> owned(raw);
  if (SUCCEEDED(hr) && owned) return std::filesystem::path(owned.get());
  return get_home_folder() / "Desktop";
}

}  // namespace quildo
