// SPDX-License-Identifier: Apache-2.0
// The TLS settings of the local web service: TLS 1.2 at least, no renegotiation, no compression,
// the certificate chain and key of the configuration, and session tickets so that a browser's
// repeat connections skip the signature of a full handshake.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>

namespace quildo {

struct ServerConfig;

// Throws ServerError when the certificate, the key or the chain cannot be used.
std::unique_ptr<boost::asio::ssl::context> make_tls_context(const ServerConfig& config);

}  // namespace quildo
