// SPDX-License-Identifier: Apache-2.0
// The Windows tray: a hidden window of the class "Vantrel Quildo" with an icon in the notification
// area, a menu with the one default item "Quit", balloon pop-ups and the Quit confirmation.
//
// start() runs on the thread that starts the bus (the main thread) and keeps it in the window
// message loop for the rest of the process's life; every window message, the quit flow with it,
// runs there. A confirmed Quit exits the bus from inside the loop, which ends the process although
// the bus's start never returned. An installer ends Quildo by posting WM_COMMAND with CMD_EXIT_ID in
// the low word of wParam and CMD_EXIT_PARAM_FORCE in lParam to that window.
//
// The icon comes from the program's own folder, never the working directory (a start at login
// runs in System32). An icon that cannot be loaded falls back to the system's application icon;
// an icon the shell refuses (a shell still starting at login) is logged, the service runs on, and
// the icon is added again when the shell announces "TaskbarCreated" after it (re)started.
//
// show_popup() runs on the notification task's thread; it waits up to STARTUP_WAIT for the start
// and then shares only the window and icon handles, behind icon_mutex_.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// The shell's declarations need <windows.h> first.
#include <shellapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "const/client_const.hpp"
#include "const/systray_const.hpp"
#include "core/bus.hpp"
#include "core/log.hpp"
#include "desktop/quit_flow.hpp"
#include "desktop/tray.hpp"
#include "settings/folders.hpp"
#include "settings/version.hpp"

namespace quildo {
namespace {

constexpr UINT WM_TRAY_CALLBACK = WM_USER + TRAY_CALLBACK_OFFSET;
constexpr UINT TRAY_ICON_ID = 0;
constexpr UINT BALLOON_TIMEOUT = 200;

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Copies `text` into a fixed field of the notify-icon data, cut to fit without splitting a
// surrogate pair, always terminated.
template <std::size_t N>
void copy_field(wchar_t (&field)[N], const std::wstring& text) {
  std::size_t n = std::min(text.size(), N - 1);
  if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  text.copy(field, n);
  field[n] = L'\0';
}

std::string last_error_text(std::string_view what) {
  return std::string(what) + " failed with error " + std::to_string(::GetLastError());
}

std::string handle_text(HWND hwnd) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%p", static_cast<void*>(hwnd));
  return buffer;
}

class WindowsTray : public Systray {
 public:
  WindowsTray(Bus& bus, QuitSweep sweep, Clock& clock)
      : bus_(bus),
        started_(clock),
        quit_(QuitFlowHooks{
            .sweep = std::move(sweep),
            .confirm = [this](const std::string& title,
                              const std::string& message) { return show_message_box(title, message) != IDNO; },
            .exit_bus = [this] { bus_.exit(); },
            .end_process =
                [] {
                  std::fflush(nullptr);
                  log::shutdown();
                  std::_Exit(0);
                },
        }) {}

  ~WindowsTray() override {
    if (menu_ != nullptr) ::DestroyMenu(menu_);
    if (icon_ != nullptr && own_icon_) ::DestroyIcon(icon_);
  }

  void start() override {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    const std::wstring name = wide(APP_NAME);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WindowsTray::window_procedure;
    wc.hInstance = instance;
    wc.lpszClassName = name.c_str();
    if (::RegisterClassExW(&wc) == 0) throw TrayError(last_error_text("RegisterClassEx"));
    taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    const HWND hwnd = ::CreateWindowExW(0, name.c_str(), name.c_str(), WS_OVERLAPPED | WS_SYSMENU, 0, 0, CW_USEDEFAULT,
                                        CW_USEDEFAULT, nullptr, nullptr, instance, this);
    if (hwnd == nullptr) throw TrayError(last_error_text("CreateWindow"));
    ::UpdateWindow(hwnd);
    {
      std::lock_guard<std::mutex> guard(icon_mutex_);
      hwnd_ = hwnd;
      _load_icon();
    }
    create_menu();
    _add_icon();
    started_.set();

    MSG msg;
    BOOL got;
    while ((got = ::GetMessageW(&msg, nullptr, 0, 0)) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    if (got < 0) log::error("{}", CTX_SYSTRAY, last_error_text("GetMessage"));
    // The window is gone (closed by another program, say): without it nobody can quit Quildo, so
    // the process ends the orderly way.
    log::info("Tray window closed; stopping Quildo", CTX_SYSTRAY);
    bus_.exit();
  }

  // The icon leaves the notification area with the process instead of lingering there until the
  // pointer passes over it.
  void stop() override {
    std::lock_guard<std::mutex> guard(icon_mutex_);
    if (hwnd_ == nullptr || !icon_added_) return;
    NOTIFYICONDATAW nid = _icon_data();
    ::Shell_NotifyIconW(NIM_DELETE, &nid);
    icon_added_ = false;
  }

  void show_popup(const std::string& title, const std::string& message) override {
    if (!started_.wait(STARTUP_WAIT)) throw TrayError("the tray has not started; the pop-up is dropped");
    std::lock_guard<std::mutex> guard(icon_mutex_);
    NOTIFYICONDATAW nid = _icon_data();
    nid.uFlags = NIF_INFO;
    nid.uTimeout = BALLOON_TIMEOUT;
    copy_field(nid.szInfo, wide(message));
    copy_field(nid.szInfoTitle, wide(title));
    nid.dwInfoFlags = NIIF_NONE;
    if (!::Shell_NotifyIconW(NIM_MODIFY, &nid)) throw TrayError("the notification area refused the pop-up");
  }

  int show_message_box(const std::string& title, const std::string& message) {
    log::info("Showing message box. hwnd: {}", CTX_SYSTRAY, handle_text(hwnd_));
    const int answer =
        ::MessageBoxW(hwnd_, wide(message).c_str(), wide(title).c_str(), MB_YESNO | MB_ICONWARNING | MB_SYSTEMMODAL);
    if (answer == 0) throw TrayError(last_error_text("MessageBox"));
    return answer;
  }

  void create_menu() {
    menu_ = ::CreatePopupMenu();
    if (menu_ == nullptr) throw TrayError(last_error_text("CreatePopupMenu"));
    std::wstring text = wide(CMD_EXIT_TXT);
    MENUITEMINFOW item{};
    item.cbSize = sizeof item;
    item.fMask = MIIM_ID | MIIM_STRING;
    item.wID = CMD_EXIT_ID;
    item.dwTypeData = text.data();
    item.cch = static_cast<UINT>(text.size());
    if (!::InsertMenuItemW(menu_, 0, TRUE, &item)) throw TrayError(last_error_text("InsertMenuItem"));
    ::SetMenuDefaultItem(menu_, CMD_EXIT_ID, FALSE);
  }

  LRESULT on_destroy() {
    {
      std::lock_guard<std::mutex> guard(icon_mutex_);
      NOTIFYICONDATAW nid = _icon_data();
      ::Shell_NotifyIconW(NIM_DELETE, &nid);
      icon_added_ = false;
    }
    ::PostQuitMessage(0);
    return 0;
  }

  LRESULT on_command(WPARAM wparam, LPARAM lparam) {
    return static_cast<LRESULT>(
        quit_.on_command(static_cast<std::uintptr_t>(wparam), static_cast<std::intptr_t>(lparam)));
  }

  LRESULT on_taskbar_notify(LPARAM lparam) {
    const UINT mouse = static_cast<UINT>(LOWORD(lparam));
    if (mouse == WM_RBUTTONUP) {
      log::info("captured right clicked in systray", CTX_SYSTRAY);
      POINT pos{};
      ::GetCursorPos(&pos);
      ::SetForegroundWindow(hwnd_);
      ::TrackPopupMenu(menu_, TPM_LEFTALIGN, pos.x, pos.y, 0, hwnd_, nullptr);
      ::PostMessageW(hwnd_, WM_NULL, 0, 0);
    } else if (mouse == WM_LBUTTONDBLCLK) {
      log::info("captured double-clicked in systray", CTX_SYSTRAY);
      const UINT id = ::GetMenuDefaultItem(menu_, FALSE, 0);
      if (id == static_cast<UINT>(-1)) log::info("Can't find a default!", CTX_SYSTRAY);
      on_command(static_cast<WPARAM>(id), 0);
    }
    return 1;
  }

 private:
  static LRESULT CALLBACK window_procedure(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<WindowsTray*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return ::DefWindowProcW(hwnd, msg, wparam, lparam);
    // Nothing may unwind through the system's dispatcher: an error is logged here, and whatever
    // the message asked for (a quit, say) does not happen.
    try {
      if (msg == WM_DESTROY) return self->on_destroy();
      if (msg == WM_COMMAND) return self->on_command(wparam, lparam);
      if (msg == WM_TRAY_CALLBACK) return self->on_taskbar_notify(lparam);
      if (self->taskbar_created_ != 0 && msg == self->taskbar_created_) {
        self->_add_icon();
        return 0;
      }
    } catch (...) {
      log::exception("Error while handling window message {}", CTX_SYSTRAY, static_cast<unsigned>(msg));
      return 0;
    }
    return ::DefWindowProcW(hwnd, msg, wparam, lparam);
  }

  // The icon file beside the program, or the system's application icon when it cannot be loaded.
  void _load_icon() {
    const std::filesystem::path path = get_share_folder() / "icons" / std::string(TRAY_ICON_FILE);
    icon_ = static_cast<HICON>(
        ::LoadImageW(nullptr, path.wstring().c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE));
    own_icon_ = icon_ != nullptr;
    if (icon_ == nullptr) {
      log::error("Cannot load the tray icon {}: {}", CTX_SYSTRAY, path, last_error_text("LoadImage"));
      icon_ = ::LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    }
  }

  // Puts the icon into the notification area; a refusal is logged and tried again when the shell
  // announces that it (re)started.
  void _add_icon() {
    std::lock_guard<std::mutex> guard(icon_mutex_);
    NOTIFYICONDATAW nid = _icon_data();
    nid.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
    copy_field(nid.szTip, wide(std::string(APP_NAME) + " " + std::string(VERSION)));
    if (::Shell_NotifyIconW(NIM_ADD, &nid)) {
      icon_added_ = true;
      return;
    }
    // After a restart of the shell the old entry may survive; changing it brings it back too.
    if (::Shell_NotifyIconW(NIM_MODIFY, &nid)) {
      icon_added_ = true;
      return;
    }
    icon_added_ = false;
    log::error("The notification area refused the tray icon; it is added again when the shell restarts", CTX_SYSTRAY);
  }

  // The fields every call shares; the caller holds icon_mutex_.
  NOTIFYICONDATAW _icon_data() const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = TRAY_ICON_ID;
    nid.uCallbackMessage = WM_TRAY_CALLBACK;
    nid.hIcon = icon_;
    return nid;
  }

  Bus& bus_;
  StartedEvent started_;
  QuitFlow quit_;  // the tray's thread only
  HMENU menu_ = nullptr;
  UINT taskbar_created_ = 0;

  std::mutex icon_mutex_;  // guards hwnd_, icon_, own_icon_ and icon_added_
  HWND hwnd_ = nullptr;
  HICON icon_ = nullptr;
  bool own_icon_ = false;
  bool icon_added_ = false;
};

}  // namespace

std::unique_ptr<Systray> make_platform_systray(Bus& bus, QuitSweep sweep, Clock& clock) {
  return std::make_unique<WindowsTray>(bus, std::move(sweep), clock);
}

}  // namespace quildo
