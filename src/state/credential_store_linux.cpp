// SPDX-License-Identifier: Apache-2.0
// The Secret Service (org.freedesktop.secrets on the session bus, served by gnome-keyring,
// KWallet or KeePassXC) through libsecret. Each secret is an item of the default collection with
// the attributes "service" and "username", the layout that `secret-tool lookup service <name>
// username <account>` and other programs' generic passwords use.
#include <libsecret/secret.h>

#include <mutex>

#include "build_config.hpp"
#include "state/credential_store.hpp"

namespace quildo {
namespace {

// Items are matched by their attributes alone, so an item that another tool stored with the same
// service and user name is found too.
const SecretSchema* quildo_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.freedesktop.Secret.Generic";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "username";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

std::string describe(std::string_view service, std::string_view account) {
  // Appended piece by piece: GCC 12 at -O3 misreads "literal" + std::string&& as an overlapping
  // copy (-Wrestrict).
  std::string text = "'";
  text += account;
  text += "' on '";
  text += service;
  text += '\'';
  return text;
}

[[noreturn]] void fail(std::string_view what, std::string_view service, std::string_view account,
                       const GErrorPtr& error) {
  std::string message =
      "Secret Service: cannot " + std::string(what) + " the secret of " + describe(service, account) + ": ";
  message += error ? error->message : "unknown error";
  throw CredentialStoreError(message);
}

class SecretServiceStore : public CredentialStore {
 public:
  std::optional<std::string> get(std::string_view service, std::string_view account) override {
    const std::string svc(service), acct(account);
    std::lock_guard<std::mutex> lock(service_mutex_);
    GError* raw = nullptr;
    SecretValuePtr value(secret_password_lookup_binary_sync(quildo_schema(), nullptr, &raw, "service", svc.c_str(),
                                                            "username", acct.c_str(), nullptr));
    GErrorPtr error(raw);
    if (error) fail("read", service, account, error);
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    return std::string(data, length);
  }

  void set(std::string_view service, std::string_view account, std::string_view secret) override {
    const std::string svc(service), acct(account);
    const std::string label = "Vantrel Quildo: " + describe(service, account);
    std::lock_guard<std::mutex> lock(service_mutex_);
    SecretValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GError* raw = nullptr;
    gboolean ok =
        secret_password_store_binary_sync(quildo_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                          nullptr, &raw, "service", svc.c_str(), "username", acct.c_str(), nullptr);
    GErrorPtr error(raw);
    if (!ok || error) fail("write", service, account, error);
  }

 private:
  // One call at a time: the keystore calls rarely, and a read in this process never meets a
  // replace of the same item half-way.
  std::mutex service_mutex_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_platform_credential_store() { return std::make_unique<SecretServiceStore>(); }

std::string platform_service_name() { return build::LOCAL_HOSTNAME; }

std::string platform_store_remedy() {
  return "Install and start a Secret Service provider, such as gnome-keyring (Debian package gnome-keyring), in the "
         "desktop session.";
}

}  // namespace quildo
