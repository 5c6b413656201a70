#include "server/server.hpp"

#include "lib/runtime.hpp"
#include "server/https_server.hpp"

namespace tavren {

boost::asio::awaitable<Result<void>> serve_https(const boost::asio::ip::tcp::endpoint& listen,
                                                 HttpHandler router, const TlsIdentity& identity,
                                                 Runtime& runtime) {
  // After a burst (large uploads, downloads, searches) the memory goes back.
  keep_big_buffers_off_the_heap();
  runtime.spawn(return_free_memory(runtime, std::chrono::seconds(5), 32 * 1024 * 1024));
  // The descriptors decide how many clients can be served at once; select(2) is never
  // used, so a limit above FD_SETSIZE is safe.
  HttpsOptions options;
  options.max_connections = connection_limit_for_descriptors(raise_open_file_limit());
  auto serving = serve_https(listen, identity.cert_path, identity.key_path, std::move(router),
                             runtime, options);
  co_return co_await std::move(serving);
}

}  // namespace tavren
