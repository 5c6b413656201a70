#include "server/server.hpp"

#include "server/https_server.hpp"

namespace tavren {

boost::asio::awaitable<Result<void>> serve_https(const boost::asio::ip::tcp::endpoint& listen,
                                                 HttpHandler router, const TlsIdentity& identity,
                                                 Runtime& runtime) {
  auto serving =
      serve_https(listen, identity.cert_path, identity.key_path, std::move(router), runtime);
  co_return co_await std::move(serving);
}

}  // namespace tavren
