// SPDX-License-Identifier: Apache-2.0
// The macOS keychain: generic passwords (kSecClassGenericPassword) of the user's default keychain,
// found by service (kSecAttrService) and account (kSecAttrAccount).
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "build_config.hpp"
#include "state/credential_store.hpp"

namespace quildo {
namespace {

// Deleter for CfPtr, so each Core Foundation object created or copied here is released once when
// its owner goes out of scope; the null check keeps CFRelease from ever being passed a null
// reference.
struct CfRelease {
  void operator()(CFTypeRef ref) const {
    if (ref != nullptr) CFRelease(ref);
  }
};
// The Core Foundation Ref types are pointers, so remove_pointer_t gives unique_ptr their pointee
// and it stores the Ref itself; for example CfPtr<CFTypeRef> holds a const void*.
template <class T>
using CfPtr = std::unique_ptr<std::remove_pointer_t<T>, CfRelease>;

// For service "svc" and account "vantrel" this gives 'vantrel' on 'svc', the form every error
// message here uses.
std::string describe(std::string_view service, std::string_view account) {
  return "'" + std::string(account) + "' on '" + std::string(service) + "'";
}

std::string status_text(OSStatus status) {
  std::string text = "OSStatus " + std::to_string(status);
  // The message is a copy owned by the CfPtr; when none is returned, the text stays as just the
  // status number.
  CfPtr<CFStringRef> message(SecCopyErrorMessageString(status, nullptr));
  if (message) {
    // The worst-case UTF-8 size of the string plus one byte for the terminating NUL that
    // CFStringGetCString writes.
    const CFIndex max = CFStringGetMaximumSizeForEncoding(CFStringGetLength(message.get()), kCFStringEncodingUTF8) + 1;
    std::string buffer(static_cast<std::size_t>(max), '\0');
    if (CFStringGetCString(message.get(), buffer.data(), max, kCFStringEncodingUTF8)) {
      // The buffer was sized for the worst case, so it is cut back to the bytes before the first
      // NUL.
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      // The result reads as the system's message followed by the number in parentheses; if the
      // conversion fails, the bare number is kept.
      text = buffer + " (" + text + ")";
    }
  }
  return text;
}

// Builds messages such as "Keychain: cannot read the secret of 'vantrel' on 'svc': " followed by
// status_text.
[[noreturn]] void fail(std::string_view what, std::string_view service, std::string_view account, OSStatus status) {
  throw CredentialStoreError("Keychain: cannot " + std::string(what) + " the secret of " + describe(service, account) +
                             ": " + status_text(status));
}

CfPtr<CFStringRef> cf_string(std::string_view text) {
  CfPtr<CFStringRef> s(CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                               static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
  // Creation returns null when the bytes are not valid UTF-8, which is reported instead of
  // querying with a broken key.
  if (!s) throw CredentialStoreError("Keychain: text is not UTF-8");
  return s;
}

CfPtr<CFDataRef> cf_data(std::string_view bytes) {
  CfPtr<CFDataRef> d(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.data()),
                                  static_cast<CFIndex>(bytes.size())));
  // A null result here can only be an allocation failure.
  if (!d) throw std::bad_alloc();
  return d;
}

// The query that names one generic password.
CfPtr<CFMutableDictionaryRef> item_query(CFStringRef service, CFStringRef account) {
  // The kCFType callbacks make the dictionary retain its keys and values, so the caller's CfPtrs
  // still release their own references.
  CfPtr<CFMutableDictionaryRef> query(CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                &kCFTypeDictionaryValueCallBacks));
  if (!query) throw std::bad_alloc();
  CFDictionarySetValue(query.get(), kSecClass, kSecClassGenericPassword);
  CFDictionarySetValue(query.get(), kSecAttrService, service);
  CFDictionarySetValue(query.get(), kSecAttrAccount, account);
  return query;
}

class KeychainStore : public CredentialStore {
 public:
  std::optional<std::string> get(std::string_view service, std::string_view account) override {
    CfPtr<CFStringRef> svc = cf_string(service);
    CfPtr<CFStringRef> acct = cf_string(account);
    CfPtr<CFMutableDictionaryRef> query = item_query(svc.get(), acct.get());
    // Asks for the secret's bytes, and for only the first match, so the result is a single CFData
    // rather than an array.
    CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);
    CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);
    CFTypeRef result = nullptr;
    const OSStatus status = SecItemCopyMatching(query.get(), &result);
    // Ownership of the copied result is taken before any early return, so it is released on every
    // path.
    CfPtr<CFTypeRef> owned(result);
    // A missing item is an ordinary absence, not an error.
    if (status == errSecItemNotFound) return std::nullopt;
    if (status != errSecSuccess) fail("read", service, account, status);
    // A success without a CFData result is also treated as absent.
    if (!owned || CFGetTypeID(owned.get()) != CFDataGetTypeID()) return std::nullopt;
    const auto data = static_cast<CFDataRef>(owned.get());
    // The bytes are copied as they are, so secrets need not be text.
    return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                       static_cast<std::size_t>(CFDataGetLength(data)));
  }

  void set(std::string_view service, std::string_view account, std::string_view secret) override {
    CfPtr<CFStringRef> svc = cf_string(service);
    CfPtr<CFStringRef> acct = cf_string(account);
    CfPtr<CFDataRef> value = cf_data(secret);
    CfPtr<CFMutableDictionaryRef> query = item_query(svc.get(), acct.get());

    CfPtr<CFMutableDictionaryRef> changes(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    if (!changes) throw std::bad_alloc();
    CFDictionarySetValue(changes.get(), kSecValueData, value.get());
    // Replaces only the data of an existing item, keeping its other attributes.
    OSStatus status = SecItemUpdate(query.get(), changes.get());
    if (status == errSecItemNotFound) {
      // SecItemAdd takes the attributes and the data in one dictionary, so the value joins the
      // lookup query. An item added by someone else between the update and the add makes the add
      // fail, and that reaches fail() as a write error.
      CFDictionarySetValue(query.get(), kSecValueData, value.get());
      status = SecItemAdd(query.get(), nullptr);
    }
    if (status != errSecSuccess) fail("write", service, account, status);
  }
};

}  // namespace

// Each call returns a new store object.
std::unique_ptr<CredentialStore> make_platform_credential_store() { return std::make_unique<KeychainStore>(); }

std::string platform_service_name() { return build::KEYSTORE_SERVICE_MAC; }

std::string platform_store_remedy() { return "Unlock the login keychain in Keychain Access."; }

}  // namespace quildo
