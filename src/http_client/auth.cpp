// SPDX-License-Identifier: Apache-2.0
#include "http_client/auth.hpp"

namespace quildo {

// Wraps the fixed text in a provider that returns it on every call, so token() has a single path.
// An empty fixed text still means no header.
OAuth2::OAuth2(std::string token)
    : provider_([token = std::move(token)]() -> std::optional<std::string> { return token; }) {}

OAuth2::OAuth2(TokenProvider provider) : provider_(std::move(provider)) {}

std::string OAuth2::token() const {
  // An empty std::function, such as a null provider, counts as no token.
  if (!provider_) return {};
  std::optional<std::string> token = provider_();
  return token ? *token : std::string();
}

void OAuth2::apply(HeaderMap& headers) const {
  std::string t = token();
  if (t.empty()) return;
  // Overwrites any "Authorization" already in `headers`. header_value is virtual, so a Bearer
  // instance writes "Bearer <t>" here.
  headers["Authorization"] = header_value(t);
}

std::string OAuth2::header_value(const std::string& token) const {
  return "OAUTH oauth_token=" + token + ",oauth_version=2.0";
}

std::string Bearer::header_value(const std::string& token) const { return "Bearer " + token; }

}  // namespace quildo
