// SPDX-License-Identifier: Apache-2.0
#include "app/start_checks.hpp"

#include <gtest/gtest.h>

#include "state/credential_store.hpp"

namespace quildo {
namespace {

// The store of a session without a Secret Service: every call fails as libsecret reports it.
class UnreachableStore : public CredentialStore {
 public:
  // Every call throws CredentialStoreError, which unreachable_keyring_notice catches to build its
  // notice.
  std::optional<std::string> get(std::string_view, std::string_view) override {
    throw CredentialStoreError(
        "Secret Service: The name org.freedesktop.secrets was not provided by any .service files");
  }
  void set(std::string_view, std::string_view, std::string_view) override {
    throw CredentialStoreError("Secret Service: unreachable");
  }
};

TEST(StartChecks, AnUnreachableKeyringIsNamedWithWhatToDo) {
  UnreachableStore unreachable;
  const std::optional<std::string> notice = unreachable_keyring_notice(unreachable);
  ASSERT_TRUE(notice);
  // The store's own message is carried into the notice word for word, followed by the platform's
  // remedy.
  EXPECT_NE(notice->find("org.freedesktop.secrets was not provided"), std::string::npos) << *notice;
  EXPECT_NE(notice->find(platform_store_remedy()), std::string::npos) << *notice;

  // A store that answers yields no notice.
  MemoryCredentialStore reachable;
  EXPECT_EQ(unreachable_keyring_notice(reachable), std::nullopt);
  // The probe only reads, so a reachable store stays empty after the check.
  EXPECT_EQ(reachable.size(), 0u) << "the check stores nothing";
}

}  // namespace
}  // namespace quildo
