// The server's TLS identity: a small certificate authority made once per data
// directory, and a server certificate issued anew at every open for the host's
// network addresses of that moment.
//
// Layout under <data dir>/tls (mode 0700): ca.pem, ca-key.pem, server.pem and
// server-key.pem, each mode 0600, keys in PKCS #8 PEM. While the CA is being made its
// two files are written into tls/ca-staging and moved into place key first, so an
// interruption leaves either no CA, the whole CA, or the key in place with the
// certificate still staged, which the next open completes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace tavren {

struct TlsIdentity {
  std::string ca_pem;               // the full text of ca.pem as read from disk
  std::string ca_pem_b64;           // ca_pem in unpadded URL-safe Base64 (`tlsCa`, share links)
  std::filesystem::path cert_path;  // server.pem
  std::filesystem::path key_path;   // server-key.pem
};

// Makes sure <data_dir>/tls holds a CA (creating one when neither CA file exists) and
// issues a fresh server certificate with it. A lone ca.pem or ca-key.pem is refused
// with "共享知识库加密身份不完整；为避免身份变化，已拒绝自动重建" rather than replaced,
// so that the server's identity never changes behind its owner's back.
Result<TlsIdentity> ensure_tls_identity(const std::filesystem::path& data_dir);

// Issues a server certificate signed by the given CA for "localhost", 127.0.0.1, ::1
// and every current interface address, writing a new key to `key_path`, then the
// certificate to `cert_path`.
Result<void> issue_server_certificate(std::string_view ca_pem, std::string_view ca_key_pem,
                                      const std::filesystem::path& cert_path,
                                      const std::filesystem::path& key_path);

}  // namespace tavren
