// SPDX-License-Identifier: Apache-2.0
// The Windows Credential Manager: generic credentials of the current user (CredReadW, CredWriteW).
//
// A secret is kept in the credential whose target name is the service name and whose user name
// is the account. When that target already belongs to another account, the secret goes to the
// target "<account>@<service>" instead, so that several accounts of one service can coexist; reads
// look in the same two places. The secret is stored as UTF-16LE text, as the Credential Manager's
// own tools do, and is read back as UTF-8.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// wincred.h needs the types of windows.h.
#include <wincred.h>

#include <memory>
#include <system_error>

#include "build_config.hpp"
#include "state/credential_store.hpp"

namespace quildo {
namespace {

struct CredFreeDeleter {
  void operator()(CREDENTIALW* c) const { CredFree(c); }
};
using CredentialPtr = std::unique_ptr<CREDENTIALW, CredFreeDeleter>;

std::string describe(std::string_view service, std::string_view account) {
  return "'" + std::string(account) + "' on '" + std::string(service) + "'";
}

[[noreturn]] void fail(std::string_view what, std::string_view service, std::string_view account, DWORD code) {
  throw CredentialStoreError(
      "Windows Credential Manager: cannot " + std::string(what) + " the secret of " + describe(service, account) +
      ": " + std::system_category().message(static_cast<int>(code)) + " (error " + std::to_string(code) + ")");
}

std::wstring to_wide(std::string_view text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) throw CredentialStoreError("Windows Credential Manager: text is not UTF-8");
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string to_utf8(const wchar_t* text, std::size_t length) {
  if (length == 0) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (n <= 0) throw CredentialStoreError("Windows Credential Manager: stored secret is not valid UTF-16 text");
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length), out.data(), n, nullptr, nullptr);
  return out;
}

// The generic credential with this target name, or null when there is none.
CredentialPtr read_credential(const std::wstring& target, std::string_view service, std::string_view account) {
  CREDENTIALW* raw = nullptr;
  if (CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &raw)) return CredentialPtr(raw);
  const DWORD code = GetLastError();
  if (code == ERROR_NOT_FOUND) return nullptr;
  fail("read", service, account, code);
}

bool belongs_to(const CREDENTIALW& cred, const std::wstring& user) {
  return cred.UserName != nullptr && user == cred.UserName;
}

class WindowsCredentialStore : public CredentialStore {
 public:
  std::optional<std::string> get(std::string_view service, std::string_view account) override {
    const std::wstring user = to_wide(account);
    CredentialPtr cred = read_credential(to_wide(service), service, account);
    if (!cred || !belongs_to(*cred, user)) cred = read_credential(compound_target(service, account), service, account);
    if (!cred) return std::nullopt;
    const auto* chars = reinterpret_cast<const wchar_t*>(cred->CredentialBlob);
    return to_utf8(chars, cred->CredentialBlobSize / sizeof(wchar_t));
  }

  void set(std::string_view service, std::string_view account, std::string_view secret) override {
    const std::wstring user = to_wide(account);
    std::wstring target = to_wide(service);
    CredentialPtr existing = read_credential(target, service, account);
    if (existing && !belongs_to(*existing, user)) target = compound_target(service, account);

    std::wstring blob = to_wide(secret);
    if (blob.size() * sizeof(wchar_t) > CRED_MAX_CREDENTIAL_BLOB_SIZE) {
      throw CredentialStoreError("Windows Credential Manager: the secret of " + describe(service, account) +
                                 " is too long");
    }
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    cred.UserName = const_cast<wchar_t*>(user.c_str());
    cred.CredentialBlob = reinterpret_cast<BYTE*>(blob.data());
    cred.CredentialBlobSize = static_cast<DWORD>(blob.size() * sizeof(wchar_t));
    // Kept on this computer only: the key has no use on another machine, where the database differs.
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    if (!CredWriteW(&cred, 0)) fail("write", service, account, GetLastError());
  }

 private:
  static std::wstring compound_target(std::string_view service, std::string_view account) {
    return to_wide(std::string(account) + "@" + std::string(service));
  }
};

}  // namespace

std::unique_ptr<CredentialStore> make_platform_credential_store() { return std::make_unique<WindowsCredentialStore>(); }

std::string platform_service_name() { return build::LOCAL_HOSTNAME; }

std::string platform_store_remedy() { return "Make sure the Credential Manager service (VaultSvc) is running."; }

}  // namespace quildo
