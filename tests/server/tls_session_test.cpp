// A client that comes back resumes its TLS session instead of a full handshake, with
// TLS 1.2 (session id) and TLS 1.3 (ticket), over both ALPN choices.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "raw_client.hpp"
#include "test_server.hpp"

namespace tavren::test_support {
namespace {

struct CtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct SessionFree {
  void operator()(SSL_SESSION* p) const { SSL_SESSION_free(p); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

int connect_loopback(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Every read and write below is bounded.
  timeval bound{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Visit {
  bool ok = false;
  bool reused = false;
  std::string alpn;
  SessionPtr session;
};

// One connection: handshake (offering `session` when given), one HTTP/1.1 request
// when ALPN chose it, or just the HTTP/2 preface and SETTINGS, then read until the
// server has answered, which also brings any TLS 1.3 ticket.
Visit visit(SSL_CTX* ctx, unsigned short port, const unsigned char* alpn, unsigned alpn_size,
            SSL_SESSION* session) {
  Visit result;
  const int fd = connect_loopback(port);
  if (fd < 0) return result;
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx));
  SSL_set_fd(ssl.get(), fd);
  SSL_set_alpn_protos(ssl.get(), alpn, alpn_size);
  if (session != nullptr) SSL_set_session(ssl.get(), session);
  if (SSL_connect(ssl.get()) == 1) {
    const unsigned char* name = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(ssl.get(), &name, &length);
    result.alpn.assign(reinterpret_cast<const char*>(name), length);
    const std::string request =
        result.alpn == "h2" ? h2_preface()
                            : std::string("GET /fixed HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) > 0) {
      char buffer[4096];
      const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
      result.ok = n > 0;
    }
    result.reused = SSL_session_reused(ssl.get()) == 1;
    result.session.reset(SSL_get1_session(ssl.get()));
    SSL_shutdown(ssl.get());
  }
  ERR_clear_error();
  ssl.reset();
  ::close(fd);
  return result;
}

TEST(TlsSessions, ReturningClientsResumeTheirSession) {
  auto server = TestServer::start();
  const unsigned char h2[] = {2, 'h', '2'};
  const unsigned char h1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  struct Case {
    const char* what;
    int version;
    const unsigned char* alpn;
    unsigned alpn_size;
    const char* expect_alpn;
  };
  const Case cases[] = {
      {"TLS 1.3, h2", TLS1_3_VERSION, h2, sizeof h2, "h2"},
      {"TLS 1.3, http/1.1", TLS1_3_VERSION, h1, sizeof h1, "http/1.1"},
      {"TLS 1.2, h2", TLS1_2_VERSION, h2, sizeof h2, "h2"},
      {"TLS 1.2, http/1.1", TLS1_2_VERSION, h1, sizeof h1, "http/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(ctx);
    SSL_CTX_set_min_proto_version(ctx.get(), c.version);
    SSL_CTX_set_max_proto_version(ctx.get(), c.version);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);

    Visit first = visit(ctx.get(), server->port(), c.alpn, c.alpn_size, nullptr);
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.alpn, c.expect_alpn);
    EXPECT_FALSE(first.reused);
    ASSERT_TRUE(first.session);
    ASSERT_EQ(SSL_SESSION_is_resumable(first.session.get()), 1);

    Visit second = visit(ctx.get(), server->port(), c.alpn, c.alpn_size, first.session.get());
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(second.alpn, c.expect_alpn);
    EXPECT_TRUE(second.reused);
  }
}

// TLS 1.2 offers only suites with forward secrecy and authenticated encryption.
TEST(TlsSuites, Tls12AcceptsOnlyEcdheWithAead) {
  auto server = TestServer::start();
  struct Case {
    const char* suites;  // what the client offers, for either kind of server key
    bool accepted;
  };
  const Case cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256", true},
      {"ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384", true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305", true},
      {"ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA", false},
      {"ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384", false},
      {"AES128-GCM-SHA256:AES256-GCM-SHA384", false},
  };
  const unsigned char h1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suites);
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(ctx);
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    ASSERT_EQ(SSL_CTX_set_cipher_list(ctx.get(), c.suites), 1);
    Visit visited = visit(ctx.get(), server->port(), h1, sizeof h1, nullptr);
    EXPECT_EQ(visited.ok, c.accepted);
  }
}

}  // namespace
}  // namespace tavren::test_support
