// SPDX-License-Identifier: Apache-2.0
// The check a renewed certificate chain passes before it may replace "cert.txt": a chain that the
// HTTPS server could not load, or that browsers would refuse, would make every later start fail,
// so nothing but a sound chain for our own key is ever put in place.
//
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace quildo {

// A chain holds the leaf and the authorities above it; real ones have two or three.
inline constexpr std::size_t MAX_CHAIN_CERTIFICATES = 8;

// What the chain must satisfy besides its own form.
struct ChainRequirements {
  // The private key (PEM) that the leaf must carry the public half of.
  std::filesystem::path key_path;
  // Seconds since the Unix epoch at which the leaf must be valid.
  double now = 0;
  // A host name the leaf must cover (the local host name); empty: not checked.
  std::string host_name;
};

// Throws CertError (state/cert.hpp), naming the first fault, unless `pem` is one or more PEM
// "CERTIFICATE" blocks with nothing but blank lines around them (at most MAX_CHAIN_CERTIFICATES),
// each a certificate that parses whole; every certificate after the first issued and signed the
// one before it; the first (the leaf) carries the public key of `key_path`, is valid at `now` and
// covers `host_name`. A key that cannot be read is a CertError too.
void check_chain(std::string_view pem, const ChainRequirements& requirements);

}  // namespace quildo
