// The TLS side of the HTTPS listener: the server configuration built from PEM texts
// and the application protocol a handshake settled on.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string_view>

#include "lib/result.hpp"

namespace tavren {

// TLS 1.2 and later; the certificate chain is every "CERTIFICATE" block of
// `cert_pem` in order (the first is the server's own), the key is the one private key
// block of `key_pem`; client certificates are not requested; ALPN offers "h2", then
// "http/1.1". Failures are the fixed texts "failed to parse PEM", "failed to parse
// certificate", "The private key file contained no keys", "The private key file
// containsed multiple keys (it must only contain one)", or OpenSSL's own error text.
Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_server_context(
    std::string_view cert_pem, std::string_view key_pem);

// The protocol ALPN chose for the connection ("h2", "http/1.1"), empty without ALPN.
std::string_view negotiated_protocol(const SSL* ssl);

}  // namespace tavren
