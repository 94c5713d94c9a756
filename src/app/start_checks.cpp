// SPDX-License-Identifier: Apache-2.0
#include "app/start_checks.hpp"

#include <exception>

#include "build_config.hpp"
#include "const/client_const.hpp"
#include "http_client/client.hpp"
#include "settings/version.hpp"
#include "state/credential_store.hpp"

namespace quildo {

namespace {

// How long a second instance waits for the first one's answer.
constexpr long PROBE_SECONDS = 3;

// The account asked for by the keyring check; no secret is ever stored under it.
constexpr const char* PROBE_ACCOUNT = "quildo-keyring-check";

std::string address(bool tls) {
  return std::string(tls ? "https://" : "http://") + build::LOCAL_HOSTNAME + ":" + std::to_string(PORT);
}

}  // namespace

std::string start_line(bool tls, const std::filesystem::path& profile, const std::filesystem::path& logs) {
  return "Quildo " + get_version_display() + " at " + address(tls) + ", profile folder " + profile.string() +
         ", log folder " + logs.string();
}

bool instance_answers(const std::filesystem::path& profile, bool tls) {
  TransportOptions transport;
  // The chain the running instance serves is the one of its profile; trusting it checks that the
  // answer comes from that instance (curl accepts a chain ending at any certificate it trusts).
  if (tls) transport.ca_file = profile / "cert.txt";
  transport.low_speed_limit = 1;
  transport.low_speed_time = PROBE_SECONDS;
  try {
    const HTTPClient client(nullptr, false, transport);
    const auto response =
        client.get(address(tls) + "/quildo/version",
                   {.timeout = PROBE_SECONDS, .use_auth = false, .skip_logs = true, .max_body_bytes = 4096});
    return response->status_code() == 200 && response->json().contains("quildo");
  } catch (const std::exception&) {
    return false;
  }
}

std::string already_running_message(const std::filesystem::path& profile, std::optional<long> holder, bool answers) {
  std::string text = "Quildo is already running with the profile folder " + profile.string() + " (";
  text += holder ? "process " + std::to_string(*holder) : std::string("process id unknown");
  text += answers ? ", answering " : ", not answering ";
  return text + "/quildo/version); this one exits.";
}

std::optional<std::string> unreachable_keyring_notice(CredentialStore& store) {
  try {
    store.get(platform_service_name(), PROBE_ACCOUNT);
    return std::nullopt;
  } catch (const CredentialStoreError& e) {
    return std::string("The keyring cannot be reached, so sign-in cannot keep its tokens: ") + e.what() + ". " +
           platform_store_remedy();
  }
}

}  // namespace quildo
