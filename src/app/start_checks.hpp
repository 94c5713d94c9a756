// SPDX-License-Identifier: Apache-2.0
// What start-up tells the user who started Quildo: the start line, the answer to a second
// instance, and a keyring that cannot be reached. Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quildo {

class CredentialStore;

// The one line written to standard error at start: the version, the address served, the
// profile folder and the log folder.
std::string start_line(bool tls, const std::filesystem::path& profile, const std::filesystem::path& logs);

// Whether a Quildo answers GET /quildo/version on the local port: over TLS verified against the
// certificate chain of the profile's cert.txt, or plain HTTP with `tls` off. A few seconds at
// most; never raises.
bool instance_answers(const std::filesystem::path& profile, bool tls);

// The message of a second instance: the profile folder is held by process `holder` (unknown when
// its lock file named none), which does or does not answer.
std::string already_running_message(const std::filesystem::path& profile, std::optional<long> holder, bool answers);

// Asks the credential store for a secret that does not exist: nullopt when it answers, or else
// the notice to give once at start, with the store's reason and what to install.
std::optional<std::string> unreachable_keyring_notice(CredentialStore& store);

}  // namespace quildo
