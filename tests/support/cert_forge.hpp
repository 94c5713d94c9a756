// SPDX-License-Identifier: Apache-2.0
// Certificates made on the spot for tests of the certificate renewal: leaves for a given key,
// issued by the development intermediate CA of this build tree, with a chosen validity and host
// names. Throws std::runtime_error when OpenSSL refuses.
#pragma once

#include <string>
#include <vector>

namespace quildo::testing {

struct LeafFields {
  // Validity, in Unix seconds.
  long long not_before = 0;
  long long not_after = 0;
  // Subject alternative names: "DNS:<name>" or "IP:<address>".
  std::vector<std::string> names{};
  long serial = 1;
};

// The PEM leaf for the public half of `key_pem` (any PEM private key), issued and signed by the
// development intermediate CA.
std::string forge_leaf(const std::string& key_pem, const LeafFields& leaf);
// The development intermediate CA certificate (PEM).
std::string dev_intermediate_pem();
// A fresh RSA private key of `bits` bits (PKCS#1 PEM).
std::string new_rsa_key_pem(int bits = 2048);

}  // namespace quildo::testing
