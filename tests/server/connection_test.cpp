// Connection-level behaviour seen byte for byte: ALPN choice, HTTP/1.1 framing of
// pipelined and unread bodies, refusals, timeouts, stop, and isolation of broken
// connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "raw_client.hpp"
#include "test_server.hpp"

namespace tavren::test_support {
namespace {

// Connections the kernel has completed on the listener at 127.0.0.1:`port` that the
// server has not accepted yet: the receive queue of its LISTEN row in /proc/net/tcp.
std::size_t listen_queue(unsigned short port) {
  char local[32];
  // The kernel prints the address as the 32-bit value of its network-order bytes.
  std::snprintf(local, sizeof local, "%08X:%04X", htonl(INADDR_LOOPBACK), port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    fields >> slot >> address >> remote >> state >> queues;
    if (address == local && state == "0A") {
      return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return 0;
}

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size())
    ++n;
  return n;
}

std::unique_ptr<RawClient> connect_tls(const TestServer& server,
                                       const std::vector<std::string>& alpn = {"http/1.1"}) {
  auto client = std::make_unique<RawClient>(server.port());
  EXPECT_TRUE(client->connect());
  EXPECT_TRUE(client->handshake(alpn));
  return client;
}

TEST(Alpn, ServerPreferenceDecidesAndNoAlpnMeansHttp1) {
  auto server = TestServer::start();
  struct Case {
    std::vector<std::string> offered;
    std::string chosen;
  };
  for (const Case& c :
       {Case{{"h2", "http/1.1"}, "h2"}, Case{{"http/1.1", "h2"}, "h2"},
        Case{{"http/1.1"}, "http/1.1"}, Case{{"spdy/3", "h2c"}, ""}, Case{{}, ""}}) {
    SCOPED_TRACE(c.chosen.empty() ? "none" : c.chosen);
    auto client = connect_tls(*server, c.offered);
    EXPECT_EQ(client->alpn(), c.chosen);
    if (c.chosen != "h2") {
      ASSERT_TRUE(client->write("GET /fixed HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto got =
          client->read_until([](const std::string& d) { return d.find("0123456789") != d.npos; });
      EXPECT_THAT(got.data, testing::StartsWith("HTTP/1.1 200"));
    }
  }
}

TEST(Http1Framing, PipelinedRequestsAreAnsweredInOrder) {
  auto server = TestServer::start();
  auto client = connect_tls(*server);
  ASSERT_TRUE(
      client->write("GET /echo/1 HTTP/1.1\r\nHost: x\r\n\r\n"
                    "POST /echo/2 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                    "GET /fixed HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto got =
      client->read_until([](const std::string& d) { return d.find("0123456789") != d.npos; });
  ASSERT_FALSE(got.timed_out);
  const auto first = got.data.find("path: /echo/1");
  const auto second = got.data.find("path: /echo/2");
  EXPECT_NE(first, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, got.data.find("0123456789"));
  EXPECT_THAT(got.data, HasSubstr("body-size: 5\n"));
  EXPECT_EQ(count(got.data, "HTTP/1.1 200 OK"), 3u);
}

// A body the handler never reads holds what looks like a request; it must never be
// served as one, whether the connection survives (short rest, drained) or not.
TEST(Http1Framing, UnreadBodyIsNeverTakenForTheNextRequest) {
  HttpsOptions options;
  options.drain_limit = 1024;
  auto server = TestServer::start(options);
  const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string padding(2000, 'p');
  auto chunked = [](const std::string& body) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    bool kept;
  };
  const Case cases[] = {
      {"short length",
       "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(hidden.size()) +
           "\r\n\r\n" + hidden,
       true},
      {"short chunked",
       "POST /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(hidden),
       true},
      {"long length",
       "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(padding.size() + hidden.size()) + "\r\n\r\n" + padding + hidden,
       false},
      {"long chunked",
       "POST /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked(padding + hidden),
       false},
  };
  std::size_t served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect_tls(*server);
    ASSERT_TRUE(client->write(c.request + "GET /fixed HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto got = c.kept ? client->read_until(
                            [](const std::string& d) { return d.find("0123456789") != d.npos; })
                      : client->read_to_close();
    ASSERT_FALSE(got.timed_out) << got.data;
    EXPECT_THAT(got.data, HasSubstr("ignored"));
    if (c.kept) {
      EXPECT_THAT(got.data, HasSubstr("0123456789"));
    } else {
      EXPECT_THAT(got.data, HasSubstr("Connection: close"));
      EXPECT_THAT(got.data, Not(HasSubstr("0123456789")));
    }
    served += c.kept ? 2 : 1;
    ASSERT_TRUE(eventually([&] { return server->probe().seen_paths().size() == served; }));
  }
  for (const auto& path : server->probe().seen_paths()) EXPECT_NE(path, "/smuggled");
}

TEST(Http1Framing, Http10ClosesUnlessAskedAndNeverGetsChunks) {
  auto server = TestServer::start();
  {
    auto client = connect_tls(*server);
    ASSERT_TRUE(client->write("GET /fixed HTTP/1.0\r\n\r\n"));
    auto got = client->read_to_close();
    ASSERT_TRUE(got.eof);
    EXPECT_THAT(got.data, testing::StartsWith("HTTP/1.0 200"));
    EXPECT_THAT(got.data, testing::EndsWith("0123456789"));
  }
  {
    // A streamed body of unknown length is delimited by the close, keep-alive or not.
    auto client = connect_tls(*server);
    ASSERT_TRUE(
        client->write("GET /stream?pieces=2&size=3 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto got = client->read_to_close();
    ASSERT_TRUE(got.eof);
    EXPECT_THAT(got.data, Not(HasSubstr("chunked")));
    EXPECT_THAT(got.data, testing::EndsWith("\r\n\r\naaabbb"));
  }
  {
    auto client = connect_tls(*server);
    ASSERT_TRUE(
        client->write("GET /fixed HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                      "GET /fixed HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto got = client->read_until([](const std::string& d) { return count(d, "0123456789") == 2; });
    EXPECT_FALSE(got.timed_out || got.eof);
    EXPECT_EQ(count(got.data, "HTTP/1.0 200"), 2u);
  }
}

TEST(Http1Framing, MalformedRequestsAreRefused) {
  HttpsOptions options;
  options.max_header_bytes = 1024;
  auto server = TestServer::start(options);
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"bad request line", "GET\r\n\r\n", "HTTP/1.1 400"},
      {"bad length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: x1\r\n\r\n",
       "HTTP/1.1 400"},
      {"header too large",
       "GET /fixed HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect_tls(*server);
    ASSERT_TRUE(client->write(c.request));
    auto got = client->read_to_close();
    ASSERT_FALSE(got.timed_out);
    EXPECT_THAT(got.data, testing::StartsWith(c.status));
  }
  EXPECT_TRUE(server->probe().seen_paths().empty());
}

// A body whose length the last transfer coding does not give would be read as the
// next request; a request must name exactly one host (HTTP/1.0 may name none).
TEST(Http1Framing, AmbiguousFramingAndHostsAreRefusedAndClosed) {
  auto server = TestServer::start();
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"gzip last", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled},
      {"chunked not last",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled},
      {"gzip and a length",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: " +
           std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled},
      {"no host", "GET /fixed HTTP/1.1\r\n\r\n" + smuggled},
      {"two hosts", "GET /fixed HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + smuggled},
      {"two hosts in HTTP/1.0", "GET /fixed HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n" + smuggled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect_tls(*server);
    ASSERT_TRUE(client->write(c.request));
    auto got = client->read_to_close();
    ASSERT_FALSE(got.timed_out);
    EXPECT_TRUE(got.eof);
    EXPECT_THAT(got.data, testing::StartsWith("HTTP/1.1 400"));
    EXPECT_EQ(count(got.data, "HTTP/1.1"), 1u);
  }
  EXPECT_TRUE(server->probe().seen_paths().empty());
}

// A handler that answers without reading the body gets its answer out while the client
// is still sending; the rest is dropped after it, or the connection closes.
TEST(Http1Framing, AnAnswerDoesNotWaitForTheUnreadBody) {
  HttpsOptions options;
  options.drain_grace = std::chrono::milliseconds(50);
  options.io_timeout = std::chrono::milliseconds(500);
  auto server = TestServer::start(options);
  const std::string begun =
      "POST /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
  const auto answered = [](const std::string& d) { return d.find("ignored") != d.npos; };
  {
    auto client = connect_tls(*server);
    ASSERT_TRUE(client->write(begun));
    auto got = client->read_until(answered);
    ASSERT_FALSE(got.timed_out || got.eof) << got.data;
    EXPECT_THAT(got.data, Not(HasSubstr("Connection: close")));
    // The rest, then the next request on the same connection.
    ASSERT_TRUE(client->write("0\r\n\r\nGET /fixed HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto next =
        client->read_until([](const std::string& d) { return d.find("0123456789") != d.npos; });
    EXPECT_FALSE(next.timed_out || next.eof);
  }
  {
    // A rest that never comes closes the connection once the drain's time is up.
    auto client = connect_tls(*server);
    ASSERT_TRUE(client->write(begun));
    auto got = client->read_to_close();
    EXPECT_TRUE(got.eof);
    EXPECT_FALSE(got.timed_out);
    EXPECT_TRUE(answered(got.data));
  }
  EXPECT_THAT(server->probe().seen_paths(), ElementsAre("/ignore", "/fixed", "/ignore"));
}

TEST(Timeouts, SilentClientsAreDisconnected) {
  HttpsOptions options;
  options.handshake_timeout = std::chrono::milliseconds(200);
  options.idle_timeout = std::chrono::milliseconds(200);
  options.io_timeout = std::chrono::milliseconds(200);
  auto server = TestServer::start(options);

  // No TLS hello at all.
  RawClient silent(server->port());
  ASSERT_TRUE(silent.connect());
  EXPECT_TRUE(silent.read_to_close().eof);

  // A handler that takes longer than the timeouts is not a silent client: it is held
  // until a silent connection opened after it began has been dropped.
  for (const char* protocol : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(protocol);
    server->probe().release = false;
    ChildOutcome slow;
    std::thread client([&] { slow = run_curl(*server, {protocol, server->url("/hold")}); });
    const bool holding = eventually([&] { return server->probe().live.load() == 1; });
    RawClient later(server->port());
    const bool dropped = holding && later.connect() && later.read_to_close().eof;
    server->probe().release = true;
    client.join();
    ASSERT_TRUE(holding);
    EXPECT_TRUE(dropped);
    EXPECT_EQ(slow.status, 0) << slow.err;
    EXPECT_EQ(slow.out, "held\n");
  }

  // An HTTP/1.1 connection after its last answer.
  auto idle = connect_tls(*server);
  ASSERT_TRUE(idle->write("GET /fixed HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto got = idle->read_to_close();
  EXPECT_TRUE(got.eof);
  EXPECT_THAT(got.data, HasSubstr("0123456789"));

  // An HTTP/2 connection without streams says GOAWAY first.
  auto h2 = connect_tls(*server, {"h2"});
  ASSERT_EQ(h2->alpn(), "h2");
  ASSERT_TRUE(h2->write(h2_preface()));
  auto frames = h2->read_to_close();
  EXPECT_TRUE(frames.eof);
  EXPECT_TRUE(holds_frame(frames.data, kGoawayFrame));
  EXPECT_TRUE(eventually([&] { return server->server().open_connections() == 0; }));
}

// A stream open on an HTTP/2 connection used to suspend every deadline: a client that
// shuts its window on an answer, or never ends a header block, must still lose the
// connection, on the transport's short deadlines rather than the idle one of a minute.
TEST(Timeouts, StalledHttp2StreamsAreResetAndTheirConnectionsClosed) {
  HttpsOptions options;
  options.head_timeout = std::chrono::milliseconds(300);
  options.io_timeout = std::chrono::milliseconds(300);
  auto server = TestServer::start(options);
  const std::string magic = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // GET /fixed: ":method: GET", ":scheme: https", ":path" literal, ":authority: x".
  const std::string block = std::string("\x82\x87\x44\x06/fixed\x41\x01x", 13);
  // SETTINGS_INITIAL_WINDOW_SIZE = 0: no DATA may reach the client.
  const std::string shut_window =
      h2_frame(kSettingsFrame, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6));
  struct Case {
    const char* name;
    std::string frames;
    bool reset;  // the stream is reset before the connection closes
  };
  const Case cases[] = {
      {"window shut", shut_window + h2_frame(kHeadersFrame, 0x05, 1, block), true},
      // END_STREAM without END_HEADERS: a CONTINUATION that never comes.
      {"header block unfinished",
       h2_frame(kSettingsFrame, 0, 0, "") + h2_frame(kHeadersFrame, 0x01, 1, block), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect_tls(*server, {"h2"});
    ASSERT_EQ(client->alpn(), "h2");
    ASSERT_TRUE(client->write(magic + c.frames));
    auto frames = client->read_to_close(std::chrono::seconds(10));
    EXPECT_TRUE(frames.eof);
    EXPECT_FALSE(frames.timed_out);
    EXPECT_EQ(holds_frame(frames.data, kRstStreamFrame), c.reset);
  }
  EXPECT_TRUE(eventually([&] { return server->server().open_connections() == 0; }));
  EXPECT_TRUE(server->probe().seen_paths().size() == 1u);
}

TEST(Stop, IdleConnectionsCloseAndHttp2GetsGoaway) {
  auto server = TestServer::start();
  auto h1 = connect_tls(*server);
  auto h2 = connect_tls(*server, {"h2"});
  ASSERT_TRUE(h2->write(h2_preface()));
  // The session is up once its SETTINGS arrive.
  auto settings =
      h2->read_until([](const std::string& d) { return holds_frame(d, kSettingsFrame); });
  ASSERT_FALSE(settings.timed_out || settings.eof);
  ASSERT_TRUE(h1->write("GET /fixed HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = h1->read_until([](const std::string& d) { return d.find("0123456789") != d.npos; });
  ASSERT_FALSE(answer.timed_out || answer.eof);
  ASSERT_TRUE(server->stop());
  EXPECT_TRUE(h1->read_to_close().eof);
  auto frames = h2->read_to_close();
  EXPECT_TRUE(frames.eof);
  EXPECT_TRUE(holds_frame(settings.data + frames.data, kGoawayFrame));
  // Nothing is accepted any more.
  RawClient late(server->port());
  EXPECT_FALSE(late.connect() && late.handshake({"http/1.1"}, std::chrono::seconds(2)));
}

TEST(Stop, RequestsInProgressFinish) {
  for (const char* protocol : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(protocol);
    auto server = TestServer::start();
    ChildOutcome outcome;
    std::thread client([&] { outcome = run_curl(*server, {protocol, server->url("/hold")}); });
    const bool started = eventually([&] { return server->probe().live.load() == 1; });
    // Stopped while the handler is surely still running: it ends only when released.
    if (started) server->server().stop();
    server->probe().release = true;
    client.join();
    ASSERT_TRUE(started);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "held\n");
    EXPECT_TRUE(server->stop());
  }
}

TEST(Limits, ConnectionsBeyondTheLimitWaitTheirTurn) {
  HttpsOptions options;
  options.max_connections = 1;
  auto server = TestServer::start(options);
  auto first = connect_tls(*server);
  ASSERT_TRUE(eventually([&] { return server->server().open_connections() == 1; }));
  ChildOutcome outcome;
  std::thread client([&] {
    outcome = run_curl(*server, {"--http1.1", server->url("/fixed")}, std::chrono::seconds(10));
  });
  // The second connection waits in the listen queue, not accepted while the first is open.
  ASSERT_TRUE(eventually([&] { return listen_queue(server->port()) == 1; }));
  EXPECT_TRUE(server->probe().seen_paths().empty()) << "served beyond the limit";
  EXPECT_EQ(server->server().open_connections(), 1u);
  first.reset();
  client.join();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "0123456789");
}

// One device holding connections open, even without a TLS hello, cannot take the
// slots of another.
TEST(Limits, OneAddressGetsOnlyItsShareOfConnections) {
  HttpsOptions options;
  options.max_connections_per_address = 2;
  auto server = TestServer::start(options);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(held.back()->connect());
  }
  ASSERT_TRUE(eventually([&] { return server->server().open_connections() == 2; }));
  RawClient over(server->port());
  ASSERT_TRUE(over.connect());
  auto refused = over.read_to_close();
  EXPECT_TRUE(refused.eof);
  EXPECT_TRUE(refused.data.empty());

  RawClient other(server->port());
  ASSERT_TRUE(other.connect("127.0.0.2"));
  ASSERT_TRUE(other.handshake({"http/1.1"}));
  ASSERT_TRUE(other.write("GET /fixed HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto got = other.read_until([](const std::string& d) { return d.find("0123456789") != d.npos; });
  EXPECT_THAT(got.data, HasSubstr("0123456789"));

  // A closed connection gives its share back.
  held.pop_back();
  ASSERT_TRUE(eventually([&] { return server->server().open_connections() == 2; }));
  RawClient again(server->port());
  ASSERT_TRUE(again.connect());
  EXPECT_TRUE(again.handshake({"http/1.1"}));
}

TEST(Limits, TheConnectionLimitLeavesDescriptorsForEverythingElse) {
  struct Case {
    std::size_t descriptors;
    std::size_t connections;
  };
  for (const Case& c : {Case{256, 16}, Case{1024, 256}, Case{4096, 1792}, Case{1u << 20, 4096}}) {
    SCOPED_TRACE(c.descriptors);
    EXPECT_EQ(connection_limit_for_descriptors(c.descriptors), c.connections);
  }
}

TEST(Isolation, BrokenConnectionsDoNotDisturbOthers) {
  auto server = TestServer::start();
  auto healthy = connect_tls(*server);

  RawClient plain(server->port());  // plain text to the TLS port
  ASSERT_TRUE(plain.connect());
  ASSERT_TRUE(plain.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(plain.read_to_close().eof);

  auto bad_h2 = connect_tls(*server, {"h2"});  // not the HTTP/2 preface
  ASSERT_TRUE(bad_h2->write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(bad_h2->read_to_close().eof);

  auto truncated = connect_tls(*server);  // gone in the middle of a header
  ASSERT_TRUE(truncated->write("GET /fixed HTTP/1.1\r\nHo"));
  truncated.reset();

  ASSERT_TRUE(healthy->write("GET /fixed HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto got =
      healthy->read_until([](const std::string& d) { return d.find("0123456789") != d.npos; });
  EXPECT_THAT(got.data, HasSubstr("0123456789"));
  EXPECT_THAT(server->probe().seen_paths(), ElementsAre("/fixed"));
  healthy.reset();
  EXPECT_TRUE(eventually([&] { return server->server().open_connections() == 0; }));
}

TEST(Isolation, SocketsAreNotInheritedByChildPrograms) {
  auto server = TestServer::start();
  auto client = connect_tls(*server);
  ASSERT_TRUE(eventually([&] { return server->server().open_connections() == 1; }));
  std::size_t sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error).string();
    if (error || target.rfind("socket:", 0) != 0) continue;
    const int fd = std::stoi(entry.path().filename().string());
    ++sockets;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd << " " << target;
  }
  // The listener, the accepted connection and the client's end at least.
  EXPECT_GE(sockets, 3u);
}

}  // namespace
}  // namespace tavren::test_support
