// SPDX-License-Identifier: Apache-2.0
// Authorisation objects: holders of an access token that write the "Authorization" header.
//
// The token is either a fixed text or a provider function called afresh for every request (so a
// token renewed in the keystore is used at once). A provider that cannot produce a token returns
// std::nullopt (after logging why); with an empty or absent token no header is written.
//
// Immutable after construction; safe to share between threads as long as the provider is.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quildo {

using HeaderMap = nlohmann::ordered_map<std::string, std::string>;
using TokenProvider = std::function<std::optional<std::string>()>;

// Writes "Authorization: OAUTH oauth_token=<token>,oauth_version=2.0".
class OAuth2 {
 public:
  explicit OAuth2(std::string token);
  explicit OAuth2(TokenProvider provider);
  virtual ~OAuth2() = default;

  // The current token (the provider's answer, or the fixed text); empty when none.
  std::string token() const;
  // Adds "Authorization" to `headers` when there is a token; leaves them unchanged otherwise.
  void apply(HeaderMap& headers) const;
  // The header value for `token`.
  virtual std::string header_value(const std::string& token) const;

 private:
  TokenProvider provider_;
};

// Writes "Authorization: Bearer <token>".
class Bearer : public OAuth2 {
 public:
  using OAuth2::OAuth2;
  std::string header_value(const std::string& token) const override;
};

}  // namespace quildo
