// SPDX-License-Identifier: Apache-2.0
#include <pthread.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "core/thread_name.hpp"

namespace quildo {

namespace {

// Kernel32's function `name`, looked up at run time: Windows before 10 1607 has no thread
// descriptions, and MinGW's headers do not declare them. Null when missing.
template <typename Function>
Function kernel_function(const char* name) {
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  const FARPROC proc = kernel != nullptr ? ::GetProcAddress(kernel, name) : nullptr;
  Function function = nullptr;
  if (proc != nullptr) std::memcpy(&function, &proc, sizeof function);
  return function;
}

void set_description(HANDLE thread, std::string_view name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const auto set = kernel_function<SetDescription>("SetThreadDescription");
  if (set == nullptr || thread == nullptr) return;
  const std::string short_name(name.substr(0, THREAD_NAME_MAX));
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, short_name.data(), static_cast<int>(short_name.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    ::MultiByteToWideChar(CP_UTF8, 0, short_name.data(), static_cast<int>(short_name.size()), wide.data(), n);
  }
  set(thread, wide.c_str());
}

}  // namespace

void name_this_thread(std::string_view name) { set_description(::GetCurrentThread(), name); }

// With the POSIX thread model std::thread's handle is a winpthreads id; the library keeps the
// thread's Windows handle beside it.
void name_thread(std::thread::native_handle_type thread, std::string_view name) {
  set_description(static_cast<HANDLE>(::pthread_gethandle(thread)), name);
}

std::string current_thread_name() {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get_description = kernel_function<GetDescription>("GetThreadDescription");
  if (get_description == nullptr) return {};
  PWSTR wide = nullptr;
  if (FAILED(get_description(::GetCurrentThread(), &wide)) || wide == nullptr) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string name(static_cast<std::size_t>(n > 1 ? n - 1 : 0), '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, name.data(), n, nullptr, nullptr);
  ::LocalFree(wide);
  return name;
}

}  // namespace quildo
