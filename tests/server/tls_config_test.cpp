#include "server/tls_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <iterator>

#include "lib/runtime.hpp"
#include "server/https_server.hpp"
#include "service/tls_identity.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tavren {
namespace {

using test_support::read_file;
using test_support::TempDir;

const char* const kBadPem = "failed to parse PEM";
const char* const kBadCertificate = "failed to parse certificate";
const char* const kNoKeys = "The private key file contained no keys";
const char* const kManyKeys =
    "The private key file containsed multiple keys (it must only contain one)";

struct Pems {
  std::string cert, key, ca, ca_key;
};

class TlsConfig : public testing::Test {
 protected:
  void SetUp() override {
    auto identity = ensure_tls_identity(dir_.path());
    ASSERT_TRUE(identity) << identity.error().message;
    identity_ = *identity;
    pems_ = {read_file(identity_.cert_path), read_file(identity_.key_path), read_file(dir_ / "tls" / "ca.pem"),
             read_file(dir_ / "tls" / "ca-key.pem")};
  }
  TempDir dir_{"tavren-tls-config"};
  TlsIdentity identity_;
  Pems pems_;
};

std::string cut_before_end(const std::string& pem) { return pem.substr(0, pem.find("-----END")); }

std::string spoil_base64(std::string pem) {
  pem[pem.find('\n') + 5] = '*';
  return pem;
}

TEST_F(TlsConfig, FixedTextsNameWhatIsWrong) {
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    const char* error;
  };
  const Case cases[] = {
      {"no certificate at all", "not a certificate\n", pems_.key, kBadCertificate},
      {"unterminated certificate", cut_before_end(pems_.cert), pems_.key, kBadPem},
      {"certificate not Base64", spoil_base64(pems_.cert), pems_.key, kBadPem},
      {"certificate block of junk",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", pems_.key,
       kBadCertificate},
      {"key file holding only a certificate", pems_.cert, pems_.cert, kNoKeys},
      {"empty key file", pems_.cert, "", kNoKeys},
      {"two keys", pems_.cert, pems_.key + pems_.ca_key, kManyKeys},
      {"unterminated key", pems_.cert, cut_before_end(pems_.key), kBadPem},
      // The certificate is judged before the key.
      {"both bad", "nothing\n", "", kBadCertificate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = make_tls_server_context(c.cert, c.key);
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().message, c.error);
  }
}

TEST_F(TlsConfig, KeyProblemsOpenSslFindsKeepItsText) {
  struct Case {
    const char* name;
    std::string key;
  };
  const Case cases[] = {
      {"key of another certificate", pems_.ca_key},
      {"key block of junk", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = make_tls_server_context(pems_.cert, c.key);
    ASSERT_FALSE(context);
    EXPECT_FALSE(context.error().message.empty());
    EXPECT_THAT(context.error().message,
                testing::Not(testing::AnyOf(kBadPem, kBadCertificate, kNoKeys, kManyKeys)));
  }
}

TEST_F(TlsConfig, ChainAndSurroundingTextAreAccepted) {
  auto plain = make_tls_server_context(pems_.cert, pems_.key);
  ASSERT_TRUE(plain) << plain.error().message;
  // Every certificate after the first is sent as the chain.
  auto chained = make_tls_server_context("leading words\n" + pems_.cert + pems_.ca + "trailer\n",
                                         "comment\n" + pems_.key);
  ASSERT_TRUE(chained) << chained.error().message;
  STACK_OF(X509)* chain = nullptr;
  ASSERT_EQ(SSL_CTX_get0_chain_certs((*chained)->native_handle(), &chain), 1);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(sk_X509_num(chain), 1);
  EXPECT_EQ(SSL_CTX_get_min_proto_version((*chained)->native_handle()), TLS1_2_VERSION);
}

TEST_F(TlsConfig, ServerReportsUnreadableFilesAndConfigurationBeforeBinding) {
  auto runtime = Runtime::create({.worker_threads = 1, .blocking_threads = 1});
  ASSERT_TRUE(runtime);
  HttpHandler handler = [](HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
    co_return HttpResponse{};
  };
  const auto missing = dir_ / "missing.pem";
  const auto certs_only = dir_ / "certs-only.pem";
  std::ofstream(certs_only) << pems_.cert;

  struct Case {
    const char* name;
    std::filesystem::path cert;
    std::filesystem::path key;
    std::string error;
  };
  const Case cases[] = {
      {"missing certificate file", missing, identity_.key_path,
       "No such file or directory (os error 2)"},
      {"missing key file", identity_.cert_path, missing, "No such file or directory (os error 2)"},
      {"key file without a key", identity_.cert_path, certs_only, kNoKeys},
  };
  // The listen address is taken: a configuration failure must still be what is reported.
  boost::asio::ip::tcp::acceptor taken((*runtime)->executor(),
                                       {boost::asio::ip::address_v4::loopback(), 0});
  const auto endpoint = taken.local_endpoint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto served = (*runtime)->block_on(serve_https(endpoint, c.cert, c.key, handler, **runtime));
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().message, c.error);
  }
  auto served = (*runtime)->block_on(
      serve_https(endpoint, identity_.cert_path, identity_.key_path, handler, **runtime));
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message, "Address already in use (os error 98)");

  boost::asio::ip::tcp::acceptor bound((*runtime)->executor(),
                                       {boost::asio::ip::address_v4::loopback(), 0});
  auto on_bound = (*runtime)->block_on(
      serve_https(std::move(bound), identity_.cert_path, certs_only, handler, **runtime));
  ASSERT_FALSE(on_bound);
  EXPECT_EQ(on_bound.error().message, kNoKeys);
}

}  // namespace
}  // namespace tavren
