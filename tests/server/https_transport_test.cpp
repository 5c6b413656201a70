// The transport driven by real clients (curl, nghttp) over loopback TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <thread>

#include "lib/hash.hpp"
#include "support/files.hpp"
#include "test_server.hpp"

namespace tavren::test_support {
namespace {

using testing::HasSubstr;
using testing::Not;

struct Protocol {
  const char* name;
  const char* curl_flag;
  const char* handler_sees;  // http_version_text
  const char* curl_reports;  // curl's %{http_version}
};

void PrintTo(const Protocol& protocol, std::ostream* out) { *out << protocol.name; }

const Protocol kProtocols[] = {
    {"http1", "--http1.1", "HTTP/1.1", "1.1"},
    {"http2", "--http2", "HTTP/2", "2"},
};

struct Transfer {
  int status = 0;
  std::string version;
  int connects = -1;
  std::string body;
};

const char* const kWriteOut = "\n@@%{http_code} %{http_version} %{num_connects}@@\n";

// One Transfer per URL, from output written with kWriteOut.
std::vector<Transfer> transfers(const std::string& out) {
  std::vector<Transfer> result;
  std::size_t at = 0;
  for (;;) {
    const auto marker = out.find("\n@@", at);
    if (marker == std::string::npos) break;
    const auto end = out.find("@@\n", marker + 3);
    if (end == std::string::npos) break;
    Transfer t;
    t.body = out.substr(at, marker - at);
    char version[16] = {};
    std::sscanf(out.substr(marker + 3, end - marker - 3).c_str(), "%d %15s %d", &t.status, version,
                &t.connects);
    t.version = version;
    result.push_back(std::move(t));
    at = end + 3;
  }
  return result;
}

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string line_value(const std::string& body, const std::string& key) {
  const auto at = body.find(key + ": ");
  if (at == std::string::npos) return "<missing " + key + ">";
  const auto start = at + key.size() + 2;
  return body.substr(start, body.find('\n', start) - start);
}

class Transport : public testing::TestWithParam<Protocol> {
 protected:
  void SetUp() override { server_ = TestServer::start(); }

  // curl with the protocol of the test and the write-out marker.
  std::vector<Transfer> curl(std::vector<std::string> args, ChildOutcome* raw = nullptr) {
    args.insert(args.begin(), {GetParam().curl_flag, "-w", kWriteOut});
    auto outcome = run_curl(*server_, args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_FALSE(outcome.timed_out);
    if (raw != nullptr) *raw = outcome;
    return transfers(outcome.out);
  }

  std::unique_ptr<TestServer> server_;
};

TEST_P(Transport, HandlerSeesTheRequestAsSent) {
  auto got = curl({"-H", "X-Test: One", "-H", "X-Test: Two", "-H", "X-Mixed-Case: v",
                   server_->url("/echo/a%20b?x=1&y=two%2F&&z")});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, 200);
  // ALPN settled on the protocol the client asked for.
  EXPECT_EQ(got[0].version, GetParam().curl_reports);
  const std::string& body = got[0].body;
  EXPECT_EQ(line_value(body, "method"), "GET");
  EXPECT_EQ(line_value(body, "target"), "/echo/a%20b?x=1&y=two%2F&&z");
  EXPECT_EQ(line_value(body, "path"), "/echo/a%20b");
  EXPECT_EQ(line_value(body, "query"), "x=1&y=two%2F&&z");
  EXPECT_EQ(line_value(body, "version"), GetParam().handler_sees);
  EXPECT_THAT(line_value(body, "peer"), testing::StartsWith("127.0.0.1:"));
  EXPECT_NE(line_value(body, "peer"), "127.0.0.1:0");
  // Lower-case names, repeated fields in the order sent.
  EXPECT_THAT(body, HasSubstr("header x-test: One\nheader x-test: Two\n"));
  EXPECT_THAT(body, HasSubstr("header x-mixed-case: v\n"));
  // HTTP/2's authority arrives as the host, as HTTP/1.1 sends it.
  EXPECT_EQ(line_value(body, "header host"), "127.0.0.1:" + std::to_string(server_->port()));
  EXPECT_EQ(line_value(body, "body-size"), "0");
}

TEST_P(Transport, PostedBodiesArriveWhole) {
  struct Case {
    std::size_t size;
    std::string path;
  };
  for (const Case& c : {Case{0, "/echo"}, Case{kDefaultLimit, "/echo"}, Case{1, "/small"},
                        Case{3 * 1024 * 1024 + 17, "/big"}}) {
    SCOPED_TRACE(c.size);
    const std::string bytes = pattern_bytes(c.size, 7);
    const auto file = write_file(server_->dir(), "upload.bin", bytes);
    auto got = curl({"-H", "Expect:", "--data-binary", "@" + file, server_->url(c.path)});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, 200);
    EXPECT_EQ(line_value(got[0].body, "method"), "POST");
    EXPECT_EQ(line_value(got[0].body, "body-size"), std::to_string(c.size));
    EXPECT_EQ(line_value(got[0].body, "body-sha256"), sha256_hex(bytes));
  }
}

TEST_P(Transport, HeadAnswersWithTheLengthButNoBody) {
  ChildOutcome raw;
  auto got = curl(
      {"-I", server_->url("/fixed"), server_->url("/stream?pieces=3&size=1000&length=1")}, &raw);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].status, 200);
  EXPECT_THAT(lowered(got[0].body), HasSubstr("content-length: 10\r\n"));
  EXPECT_THAT(got[0].body, Not(HasSubstr("0123456789")));
  EXPECT_EQ(got[1].status, 200);
  EXPECT_THAT(lowered(got[1].body), HasSubstr("content-length: 3000\r\n"));
  // A HEAD never runs the body stream.
  EXPECT_EQ(server_->probe().stream_pieces.load(), 0);
  EXPECT_EQ(got[1].connects, 0) << "the HEAD answers kept the connection";
}

TEST_P(Transport, RequestsShareOneConnection) {
  auto got = curl({server_->url("/echo/1"), server_->url("/fixed"), server_->url("/echo/3")});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].connects, 1);
  EXPECT_EQ(got[1].connects, 0);
  EXPECT_EQ(got[2].connects, 0);
  EXPECT_EQ(got[1].body, "0123456789");
  EXPECT_EQ(line_value(got[0].body, "peer"), line_value(got[2].body, "peer"));
}

TEST_P(Transport, OverLimitBodyGets413AndTheConnectionServesOn) {
  // The first URL's limit is 1 KiB, the second's 64 MiB; curl sends the same body to
  // both over one connection. HTTP/1.1 drops the short rest; HTTP/2 resets the stream.
  const std::string bytes = pattern_bytes(200 * 1024, 3);
  const auto file = write_file(server_->dir(), "upload.bin", bytes);
  auto got = curl(
      {"-H", "Expect:", "--data-binary", "@" + file, server_->url("/small"), server_->url("/big")});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].status, 413);
  EXPECT_EQ(got[0].body, "too large\n");
  EXPECT_EQ(got[1].status, 200);
  EXPECT_EQ(line_value(got[1].body, "body-sha256"), sha256_hex(bytes));
  EXPECT_EQ(got[1].connects, 0);
  EXPECT_EQ(server_->probe().broken_reads.load(), 0);
}

TEST_P(Transport, LongOverLimitBodyStillGetsItsAnswer) {
  // Far more than HTTP/1.1 drains: that connection closes after the 413, yet the
  // answer must reach the client intact while it is still sending.
  const std::string bytes = pattern_bytes(8 * 1024 * 1024, 5);
  const auto file = write_file(server_->dir(), "upload.bin", bytes);
  auto got = curl(
      {"-H", "Expect:", "--data-binary", "@" + file, server_->url("/small"), server_->url("/big")});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].status, 413);
  EXPECT_EQ(got[1].status, 200);
  EXPECT_EQ(line_value(got[1].body, "body-sha256"), sha256_hex(bytes));
  if (std::string(GetParam().name) == "http2") {
    EXPECT_EQ(got[1].connects, 0) << "a reset stream leaves the connection usable";
  }
}

TEST_P(Transport, UnreadBodyDoesNotStallTheConnection) {
  // /ignore never reads its 3 MiB: whatever arrived must be let go of, or the next
  // upload on the connection stalls on flow control.
  const std::string bytes = pattern_bytes(3 * 1024 * 1024, 11);
  const auto file = write_file(server_->dir(), "upload.bin", bytes);
  auto got = curl({"-H", "Expect:", "--data-binary", "@" + file, server_->url("/ignore"),
                   server_->url("/big"), server_->url("/ignore"), server_->url("/big")});
  ASSERT_EQ(got.size(), 4u);
  for (int i : {0, 2}) EXPECT_THAT(got[i].body, HasSubstr("ignored"));
  for (int i : {1, 3}) EXPECT_EQ(line_value(got[i].body, "body-sha256"), sha256_hex(bytes));
}

TEST_P(Transport, StreamedBodiesArriveInOrder) {
  struct Case {
    int pieces;
    std::size_t size;
    bool declared;
  };
  for (const Case& c :
       {Case{1, 0, false}, Case{3, 1, true}, Case{40, 100000, false}, Case{25, 65536, true}}) {
    SCOPED_TRACE(testing::Message()
                 << c.pieces << "x" << c.size << (c.declared ? " declared" : ""));
    const std::string out = (server_->dir() / "download.bin").string();
    std::string url = server_->url("/stream?pieces=" + std::to_string(c.pieces) +
                                   "&size=" + std::to_string(c.size));
    if (c.declared) url += "&length=1";
    ChildOutcome raw;
    auto got = curl({"-D", "-", "-o", out, url}, &raw);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, 200);
    const std::string expected = stream_bytes(c.pieces, c.size);
    const std::string body = read_file(out);
    EXPECT_EQ(body.size(), expected.size());
    EXPECT_TRUE(body == expected);
    const std::string headers = lowered(raw.out);
    if (c.declared) {
      EXPECT_THAT(headers, HasSubstr("content-length: " + std::to_string(expected.size())));
    } else if (std::string(GetParam().name) == "http1") {
      EXPECT_THAT(headers, HasSubstr("transfer-encoding: chunked"));
    }
  }
}

TEST_P(Transport, HandlerFailureGets500AndTheConnectionServesOn) {
  auto got = curl({server_->url("/throw"), server_->url("/fixed")});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].status, 500);
  EXPECT_EQ(got[0].body, "");
  EXPECT_EQ(got[1].status, 200);
  EXPECT_EQ(got[1].body, "0123456789");
  EXPECT_EQ(got[1].connects, 0);
}

TEST_P(Transport, ClientKilledMidUploadReleasesItsHandler) {
  const std::string bytes = pattern_bytes(4 * 1024 * 1024, 9);
  const auto file = write_file(server_->dir(), "upload.bin", bytes);
  // About 200 s at this rate: curl is killed long before it finishes.
  std::thread client([&] {
    auto outcome = run_curl(*server_,
                            {GetParam().curl_flag, "-H", "Expect:", "--limit-rate", "20k",
                             "--data-binary", "@" + file, server_->url("/big")},
                            std::chrono::seconds(3));
    EXPECT_TRUE(outcome.timed_out);
  });
  const bool started = eventually([&] { return server_->probe().live.load() == 1; });
  client.join();
  ASSERT_TRUE(started) << "the upload never reached the handler";
  EXPECT_TRUE(eventually([&] { return server_->probe().live.load() == 0; }))
      << "the handler still waits on a body that will never come";
  EXPECT_EQ(server_->probe().broken_reads.load(), 1);
  // The server is unharmed.
  auto got = curl({server_->url("/fixed")});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "0123456789");
  EXPECT_TRUE(eventually([&] { return server_->server().open_connections() == 0; }));
}

TEST_P(Transport, ExpectContinueIsAnsweredOnlyWhenTheBodyIsRead) {
  struct Case {
    std::string path;
    int status;
    bool wants_continue;
  };
  const std::string interim =
      std::string("< HTTP/") + (std::string(GetParam().name) == "http1" ? "1.1" : "2") + " 100";
  const std::string bytes = pattern_bytes(64 * 1024, 17);
  const auto file = write_file(server_->dir(), "upload.bin", bytes);
  for (const Case& c :
       {Case{"/big", 200, true}, Case{"/ignore", 200, false}, Case{"/small", 413, false}}) {
    SCOPED_TRACE(c.path);
    // curl would give up waiting for "100 Continue" only after a minute: an answer
    // that depends on the body being sent anyway shows up as a timeout.
    ChildOutcome raw;
    auto got = curl({"-v", "-H", "Expect: 100-continue", "--expect100-timeout", "60",
                     "--data-binary", "@" + file, server_->url(c.path)},
                    &raw);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, c.status);
    if (c.wants_continue) {
      EXPECT_THAT(raw.err, HasSubstr(interim));
      EXPECT_EQ(line_value(got[0].body, "body-sha256"), sha256_hex(bytes));
    } else {
      EXPECT_THAT(raw.err, Not(HasSubstr(interim)));
    }
  }
}

TEST_P(Transport, StalledUploadFailsTheReadAfterTheTimeout) {
  HttpsOptions options;
  options.io_timeout = std::chrono::milliseconds(300);
  server_.reset();
  server_ = TestServer::start(options);
  const std::string bytes = pattern_bytes(1024 * 1024, 19);
  const auto file = write_file(server_->dir(), "upload.bin", bytes);
  // One byte a second: every wait for more body outlasts the timeout.
  std::thread client([&] {
    run_curl(*server_,
             {GetParam().curl_flag, "-H", "Expect:", "--limit-rate", "1", "--data-binary",
              "@" + file, server_->url("/big")},
             std::chrono::seconds(6));
  });
  const bool failed = eventually([&] { return server_->probe().broken_reads.load() == 1; });
  const bool released = eventually([&] { return server_->probe().live.load() == 0; });
  client.join();
  EXPECT_TRUE(failed);
  EXPECT_TRUE(released);
}

INSTANTIATE_TEST_SUITE_P(Protocols, Transport, testing::ValuesIn(kProtocols),
                         [](const auto& info) { return std::string(info.param.name); });

class Http1Only : public testing::Test {
 protected:
  void SetUp() override { server_ = TestServer::start(); }
  ChildOutcome curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"--http1.1", "-w", kWriteOut});
    return run_curl(*server_, args, std::chrono::seconds(20));
  }
  std::unique_ptr<TestServer> server_;
};

TEST_F(Http1Only, ChunkedUploadsAreDecodedAndLimited) {
  const std::string bytes = pattern_bytes(300 * 1024 + 5, 13);
  const auto file = write_file(server_->dir(), "upload.bin", bytes);
  auto outcome = curl({"-H", "Expect:", "-H", "Transfer-Encoding: chunked", "--data-binary",
                       "@" + file, server_->url("/big"), server_->url("/small")});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  auto got = transfers(outcome.out);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].status, 200);
  EXPECT_EQ(line_value(got[0].body, "body-size"), std::to_string(bytes.size()));
  EXPECT_EQ(line_value(got[0].body, "body-sha256"), sha256_hex(bytes));
  EXPECT_EQ(line_value(got[0].body, "header transfer-encoding"), "chunked");
  EXPECT_EQ(got[1].status, 413);
}

TEST(Http2Streams, ManyConcurrentStreamsRunTheirHandlersSideBySide) {
  auto server = TestServer::start();
  // Each /barrier handler waits until all 40 are in progress: this only succeeds when
  // the 40 streams of the one connection are handled concurrently.
  auto outcome = run_nghttp({"-n", "-v", "-m", "40", server->url("/barrier?n=40")});
  ASSERT_EQ(outcome.status, 0) << outcome.err << outcome.out;
  std::size_t ok = 0;
  for (std::size_t at = 0; (at = outcome.out.find(":status: 200", at)) != std::string::npos; ++at) {
    ++ok;
  }
  EXPECT_EQ(ok, 40u);
  std::lock_guard lock(server->probe().mutex);
  EXPECT_EQ(server->probe().barrier_ports.size(), 1u) << "one connection";
}

TEST(Http2Streams, UploadsOnConcurrentStreamsKeepTheirOwnBodies) {
  auto server = TestServer::start();
  const std::string bytes = pattern_bytes(1024 * 1024 + 3, 21);
  const auto file = write_file(server->dir(), "upload.bin", bytes);
  // Same body to 10 streams at once, one of them over its limit.
  std::vector<std::string> args = {"-v", "-d", file};
  for (int i = 0; i < 9; ++i) args.push_back(server->url("/big/" + std::to_string(i)));
  args.push_back(server->url("/small"));
  auto outcome = run_nghttp(args);
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::size_t hashes = 0;
  const std::string wanted = "body-sha256: " + sha256_hex(bytes);
  for (std::size_t at = 0; (at = outcome.out.find(wanted, at)) != std::string::npos; ++at) ++hashes;
  EXPECT_EQ(hashes, 9u);
  EXPECT_THAT(outcome.out, HasSubstr(":status: 413"));
  EXPECT_EQ(server->probe().broken_reads.load(), 0);
}

TEST(Http2Streams, TheAuthorityWinsOverAHostField) {
  auto server = TestServer::start();
  auto outcome = run_nghttp({"-H", ":authority: nas.local:3210", "-H", "host: example.com",
                             server->url("/echo")});
  ASSERT_EQ(outcome.status, 0) << outcome.err << outcome.out;
  EXPECT_THAT(outcome.out, HasSubstr("header host: nas.local:3210\n"));
  EXPECT_THAT(outcome.out, Not(HasSubstr("example.com")));
}

}  // namespace
}  // namespace tavren::test_support
