// What the host process needs to serve the API: the router over the shared service and
// the HTTPS listener for it.
//
//   HttpHandler router = build_router(service, runtime);
//   auto serving = serve_https(listen, std::move(router), service->tls_identity, runtime);
//   Result<void> ended = co_await std::move(serving);   // only ever an error
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lib/result.hpp"
#include "server/http.hpp"
#include "server/router.hpp"
#include "service/tls_identity.hpp"

namespace tavren {

class Runtime;

// Serves `router` over TLS (HTTP/2 or HTTP/1.1 per connection, by ALPN) on `listen`
// with the identity's certificate chain and key, which are read on the blocking pool.
// Returns only with an error: the I/O error of a file read or of the bind, the TLS
// layer's parse message, or an accept failure. `runtime` must outlive the call.
boost::asio::awaitable<Result<void>> serve_https(const boost::asio::ip::tcp::endpoint& listen,
                                                 HttpHandler router, const TlsIdentity& identity,
                                                 Runtime& runtime);

}  // namespace tavren
