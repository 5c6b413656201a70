// The serve sequence end to end, through the built executable: the host-owner claim of a
// first start, the lock against a second server, a taken port, claim recovery, and the
// LAN announcement (inside a private network namespace only).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <cstring>

#include "mdns_probe.hpp"
#include "private_netns.hpp"
#include "running_server.hpp"
#include "support/child_process.hpp"
#include "support/curl.hpp"
#include "support/files.hpp"
#include "support/loopback_port.hpp"
#include "support/temp_dir.hpp"

namespace tavren {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::free_loopback_port;
using test_support::read_file;
using test_support::RunningServer;
using test_support::run_program;
using test_support::run_server_binary;

constexpr const char* kLockMessage =
    "共享知识库服务正在运行或另一进程正在操作数据目录，请先停止服务后重试";

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

struct Claim {
  std::string device_id;
  std::string server_id;
  std::string token;
};

// The claim file's form: one compact line, keys in sorted order, a final newline.
Claim parse_claim(const std::string& text) {
  static const std::regex form(
      R"re(\{"deviceId":"([A-Za-z0-9_-]{24})","serverId":"([^"]+)","token":"([A-Za-z0-9_-]{43})"\}\n)re");
  std::smatch match;
  EXPECT_TRUE(std::regex_match(text, match, form)) << text;
  if (match.empty()) return {};
  return {match[1], match[2], match[3]};
}

using HttpOutcome = test_support::CurlAnswer;

// GET, optionally with a bearer token.
HttpOutcome https_get(const std::string& url, const std::string& token = "") {
  std::vector<std::string> args;
  if (!token.empty()) {
    args.push_back("-H");
    args.push_back("Authorization: Bearer " + token);
  }
  args.push_back(url);
  return test_support::curl_https(args);
}

class ServeTest : public ::testing::Test {
 protected:
  std::string loopback(unsigned short port) const {
    return "https://127.0.0.1:" + std::to_string(port);
  }
  // Started in the scratch directory with the data directory "./data".
  std::unique_ptr<RunningServer> start(unsigned short port) {
    return std::make_unique<RunningServer>(
        std::vector<std::string>{"--bind", "127.0.0.1:" + std::to_string(port), "--data-dir",
                                 "./data"},
        dir_, logs_.path());
  }

  test_support::TempDir scratch_{"tavren-serve"};
  test_support::TempDir logs_{"tavren-serve-logs"};
  const fs::path& dir_ = scratch_.path();
};

TEST_F(ServeTest, AFirstStartWritesAPrivateClaimWhoseTokenIsTheOwner) {
  const unsigned short port = free_loopback_port();
  auto server = start(port);
  ASSERT_TRUE(server->await_healthy(loopback(port))) << server->err();

  // The lines name the data directory as given and the listen address; no announcement
  // for a loopback address.
  const std::string err = server->err();
  EXPECT_NE(err.find("TAVREN Knowledge data: ./data\nTAVREN Knowledge listening on https://127.0.0.1:" +
                     std::to_string(port) + "\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("LAN discovery"), std::string::npos) << err;
  EXPECT_EQ(server->out(), "");

  const fs::path claim_path = dir_ / "data" / "host-owner.claim";
  EXPECT_EQ(mode_of(claim_path), 0600u);
  const Claim claim = parse_claim(read_file(claim_path));
  const auto access = https_get(loopback(port) + "/api/v1/access", claim.token);
  EXPECT_EQ(access.status, 200) << access.body;
  EXPECT_NE(access.body.find("\"id\":\"" + claim.device_id + "\""), std::string::npos)
      << access.body;
  EXPECT_NE(access.body.find("\"name\":\"Host TAVREN\""), std::string::npos) << access.body;
  EXPECT_NE(access.body.find("\"scope\":\"owner\""), std::string::npos) << access.body;
  const auto info = https_get(loopback(port) + "/api/v1/info");
  EXPECT_NE(info.body.find("\"serverId\":\"" + claim.server_id + "\""), std::string::npos)
      << info.body;

  // The health check: nothing printed on success; a LAN address refused.
  const auto healthy = run_server_binary({"--health-check", loopback(port) + "/ignored?x=1"});
  EXPECT_EQ(healthy.status, 0);
  EXPECT_EQ(healthy.out, "");
  EXPECT_EQ(healthy.err, "");
  const auto lan =
      run_server_binary({"--health-check", "https://192.168.1.10:" + std::to_string(port)});
  EXPECT_EQ(lan.status, 1);
  EXPECT_EQ(lan.out, "");
  EXPECT_EQ(lan.err, "Error: 不受信任的健康检查仅限本机回环地址\n");

  // A second server, and claim recovery, on the same directory are refused by the lock
  // before anything is printed.
  const std::vector<std::vector<std::string>> refused = {
      {"--bind", "127.0.0.1:" + std::to_string(free_loopback_port()), "--data-dir", "./data"},
      {"--recover-host-owner-claim", "./recovered.claim", "--data-dir", "./data"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args[0]);
    const auto second = run_server_binary(args, {}, dir_.string());
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, std::string("Error: ") + kLockMessage + "\n");
  }
  EXPECT_FALSE(fs::exists(dir_ / "recovered.claim"));
  EXPECT_TRUE(server->running());
}

TEST_F(ServeTest, ClaimRecoveryReplacesTheHostOwnersToken) {
  const unsigned short port = free_loopback_port();
  auto server = start(port);
  ASSERT_TRUE(server->await_healthy(loopback(port))) << server->err();
  const std::string first_text = read_file(dir_ / "data" / "host-owner.claim");
  const Claim first = parse_claim(first_text);
  server->stop();

  const auto recovery = run_server_binary(
      {"--recover-host-owner-claim", "./recovered.claim", "--data-dir", "./data"}, {},
      dir_.string());
  ASSERT_EQ(recovery.status, 0) << recovery.err;
  const std::string recovered_text = read_file(dir_ / "recovered.claim");
  // Printed as written, without the file's newline.
  EXPECT_EQ(recovery.out + "\n", recovered_text);
  EXPECT_EQ(recovery.err.find("Error"), std::string::npos) << recovery.err;
  EXPECT_EQ(mode_of(dir_ / "recovered.claim"), 0600u);
  const Claim recovered = parse_claim(recovered_text);
  EXPECT_EQ(recovered.device_id, first.device_id);
  EXPECT_EQ(recovered.server_id, first.server_id);
  EXPECT_NE(recovered.token, first.token);

  // The next start finds the owner alive: the old claim file stays as it was, its token
  // no longer works, the recovered one does.
  server = start(port);
  ASSERT_TRUE(server->await_healthy(loopback(port))) << server->err();
  EXPECT_EQ(read_file(dir_ / "data" / "host-owner.claim"), first_text);
  EXPECT_EQ(https_get(loopback(port) + "/api/v1/access", first.token).status, 401);
  const auto access = https_get(loopback(port) + "/api/v1/access", recovered.token);
  EXPECT_EQ(access.status, 200) << access.body;
  EXPECT_NE(access.body.find("\"scope\":\"owner\""), std::string::npos) << access.body;
}

// Whether this process may bind-mount `source` on `target` in a mount namespace of
// its own (root with the capability to mount).
bool can_bind_mount(const fs::path& source, const fs::path& target) {
  const auto probe = run_program(
      "/usr/bin/unshare",
      {"--mount", "--propagation", "private", "/bin/sh", "-c",
       "mount --bind \"$0\" \"$1\" && test -d \"$1/data\"", source.string(), target.string()},
      test_support::inherited_environment());
  return probe.status == 0;
}

// With a server running on ./data, every command that takes the data directory's lock
// is refused through each given path to it, and the server's files stay as they were.
class ServerLockTest : public ServeTest {
 protected:
  struct Way {
    std::string label;
    std::string data_dir;
    // Bind-mounted on the mount point, in a mount namespace of the command's own.
    std::optional<fs::path> bind_source;
  };

  void SetUp() override {
    port_ = free_loopback_port();
    server_ = start(port_);
    ASSERT_TRUE(server_->await_healthy(loopback(port_))) << server_->err();
    std::ofstream(dir_ / "identity.txt") << "AGE-SECRET-KEY-1EXAMPLE\n";
    fs::create_directory(mount_point_);
  }

  void expect_refused(const std::vector<Way>& ways) {
    const std::string certificate = read_file(dir_ / "data" / "tls" / "server.pem");
    const std::string claim = read_file(dir_ / "data" / "host-owner.claim");
    const std::vector<std::vector<std::string>> commands = {
        {"--bind", "127.0.0.1:0"},
        {"--recover-host-owner-claim", "./stolen.claim"},
        {"--backup-output", (logs_.path() / "out.backup").string(), "--backup-recipient", "age1x"},
        {"--restore-input", "./in.backup", "--restore-identity-file", "./identity.txt",
         "--restore-mode", "same-host"},
    };
    for (const Way& way : ways) {
      for (const auto& command : commands) {
        SCOPED_TRACE(way.label + ": " + command.front());
        std::vector<std::string> args = command;
        args.push_back("--data-dir");
        args.push_back(way.data_dir);
        test_support::ChildOutcome child;
        if (way.bind_source) {
          std::vector<std::string> words = {
              "--mount", "--propagation", "private", "/bin/sh", "-c",
              "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"", way.bind_source->string(),
              mount_point_.string(), TAVREN_SERVER_BINARY};
          words.insert(words.end(), args.begin(), args.end());
          child = run_program("/usr/bin/unshare", words, {}, dir_.string());
        } else {
          child = run_server_binary(args, {}, dir_.string());
        }
        // A second server that started runs until the time-out; the other commands are
        // still tried.
        EXPECT_FALSE(child.timed_out);
        EXPECT_EQ(child.status, 1);
        EXPECT_EQ(child.err, std::string("Error: ") + kLockMessage + "\n");
      }
    }
    EXPECT_TRUE(server_->running());
    EXPECT_EQ(read_file(dir_ / "data" / "tls" / "server.pem"), certificate);
    EXPECT_EQ(read_file(dir_ / "data" / "host-owner.claim"), claim);
    EXPECT_FALSE(fs::exists(dir_ / "stolen.claim"));
  }

  unsigned short port_ = 0;
  std::unique_ptr<RunningServer> server_;
  fs::path mount_point_ = logs_.path() / "mounted";
};

TEST_F(ServerLockTest, ALinkADotDotPathAndAnAbsolutePathAreRefused) {
  fs::create_directory_symlink("data", dir_ / "data-link");
  fs::create_directory(dir_ / "sub");
  expect_refused({{"a symbolic link", "./data-link"},
                  {"a .. path", "./sub/../data"},
                  {"an absolute path through a link", (dir_ / "data-link" / ".." / "data").string()}});

  // Once the server is gone, one started through the link names the path it was given.
  server_->stop();
  const unsigned short port = free_loopback_port();
  RunningServer linked({"--bind", "127.0.0.1:" + std::to_string(port), "--data-dir", "./data-link"},
                       dir_, logs_.path());
  ASSERT_TRUE(linked.await_healthy(loopback(port))) << linked.err();
  EXPECT_NE(linked.err().find("TAVREN Knowledge data: ./data-link\n"), std::string::npos)
      << linked.err();
}

TEST_F(ServerLockTest, ABindMountedPathIsRefused) {
  if (!can_bind_mount(dir_, mount_point_)) GTEST_SKIP() << "this process may not bind-mount";
  // The parent mounted elsewhere resolves beside another lock file of the same name;
  // the directory itself mounted elsewhere has a lock file of its own, but one inode.
  const std::vector<Way> ways = {
      {"a bind mount of the parent", (mount_point_ / "data").string(), dir_},
      {"a bind mount of the directory itself", mount_point_.string(), dir_ / "data"},
  };
  // The server made the directory at its start ...
  expect_refused(ways);
  // ... and found it in place at the next.
  server_->stop();
  server_ = start(port_);
  ASSERT_TRUE(server_->await_healthy(loopback(port_))) << server_->err();
  expect_refused(ways);
}

TEST_F(ServeTest, BindingATakenPortPrintsBothLinesThenTheErrorAndFreesTheLock) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string port = std::to_string(taken.local_endpoint().port());

  const auto child = run_server_binary({"--bind", "127.0.0.1:" + port, "--data-dir", "./data"},
                                       {}, dir_.string());
  ASSERT_FALSE(child.timed_out);
  EXPECT_EQ(child.status, 1);
  EXPECT_EQ(child.out, "");
  const std::string tail = "TAVREN Knowledge data: ./data\n"
                           "TAVREN Knowledge listening on https://127.0.0.1:" + port + "\n"
                           "Error: Address already in use (os error 98)\n";
  ASSERT_GE(child.err.size(), tail.size()) << child.err;
  EXPECT_EQ(child.err.substr(child.err.size() - tail.size()), tail) << child.err;
  // The claim was made before the bind, and the lock is free again.
  EXPECT_TRUE(fs::exists(dir_ / "data" / "host-owner.claim"));
  const auto recovery = run_server_binary(
      {"--recover-host-owner-claim", "./recovered.claim", "--data-dir", "./data"}, {},
      dir_.string());
  EXPECT_EQ(recovery.status, 0) << recovery.err;
}

// ---- the announcement, in a private network namespace ----

template <class F>
bool wait_until(F condition, std::chrono::milliseconds bound = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string server_name(unsigned short port) {
  const auto info = https_get("https://127.0.0.1:" + std::to_string(port) + "/api/v1/info");
  static const std::regex name(R"re("name":"([^"]*)")re");
  std::smatch match;
  return std::regex_search(info.body, match, name) ? std::string(match[1]) : std::string();
}

// Whether any PTR for the service type is heard within `wait` while querying for it.
bool hears_any_service(test_support::MdnsProbe& probe, std::chrono::milliseconds wait) {
  const std::string type = "_tavren-kb._tcp.local";
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    probe.query(type, test_support::kDnsPtr);
    for (const auto& record : probe.listen(500ms)) {
      if (record.type == test_support::kDnsPtr && record.name == type && record.ttl > 0) {
        return true;
      }
    }
  }
  return false;
}

TEST_F(ServeTest, OnlyAServerOnEveryAddressIsAnnounced) {
  TAVREN_TEST_IN_PRIVATE_NETNS();
  test_support::MdnsProbe probe;

  {
    SCOPED_TRACE("0.0.0.0:3210");
    auto server = std::make_unique<RunningServer>(
        std::vector<std::string>{"--bind", "0.0.0.0:3210", "--data-dir", "./data"}, dir_,
        logs_.path());
    ASSERT_TRUE(server->await_healthy("https://127.0.0.1:3210")) << server->err();
    const auto seen = test_support::await_announcement(probe, "_tavren-kb._tcp.local", 15s);
    ASSERT_TRUE(seen.complete()) << server->err();
    EXPECT_EQ(seen.srv->port, 3210);
    const std::string name = server_name(3210);
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(seen.txt->txt, (std::vector<std::string>{"product=tavren-knowledge", "protocol=2",
                                                       "name=" + name}));
    EXPECT_EQ(server->err().find("LAN discovery"), std::string::npos) << server->err();
  }
  // A killed server sends no goodbye; drop what it had already sent.
  probe.listen(300ms);

  {
    SCOPED_TRACE("[::]:3212");
    RunningServer server({"--bind", "[::]:3212", "--data-dir", "./data"}, dir_, logs_.path());
    ASSERT_TRUE(wait_until([&] {
      return server.err().find("listening on https://[::]:3212\n") != std::string::npos;
    })) << server.err();
    // Attempted: announced, or its failure reported on its own line while serving goes on.
    const bool announced = hears_any_service(probe, 15s);
    const bool reported =
        server.err().find("[tavren-knowledge] LAN discovery unavailable: ") != std::string::npos;
    EXPECT_TRUE(announced || reported) << server.err();
    EXPECT_TRUE(server.running()) << server.err();
  }
  probe.listen(300ms);

  {
    SCOPED_TRACE("a name too long for its TXT string");
    std::string long_name;
    for (int i = 0; i < 100; ++i) long_name += "知";
    const auto set = run_program(
        "/usr/bin/sqlite3",
        {(dir_ / "data" / "knowledge.db").string(),
         "UPDATE meta SET value='" + long_name + "' WHERE key='server_name'"},
        test_support::inherited_environment());
    ASSERT_EQ(set.status, 0) << set.err;
    RunningServer server({"--bind", "0.0.0.0:3213", "--data-dir", "./data"}, dir_, logs_.path());
    ASSERT_TRUE(server.await_healthy("https://127.0.0.1:3213")) << server.err();
    // The background tasks may write lines of their own in between.
    const std::string err = server.err();
    const auto listening = err.find("TAVREN Knowledge listening on https://0.0.0.0:3213\n");
    const auto unavailable = err.find(
        "\n[tavren-knowledge] LAN discovery unavailable: TXT property 'name' has length 305 "
        "bytes, exceeding the 255-byte limit\n");
    ASSERT_NE(listening, std::string::npos) << err;
    ASSERT_NE(unavailable, std::string::npos) << err;
    EXPECT_GT(unavailable, listening) << err;
    EXPECT_FALSE(hears_any_service(probe, 2500ms));
  }

  struct Case {
    const char* bind;
    const char* listening;
  };
  const Case silent[] = {
      {"127.0.0.1:3211", "TAVREN Knowledge listening on https://127.0.0.1:3211\n"},
      {"0.0.0.0:0", "TAVREN Knowledge listening on https://0.0.0.0:0\n"},
  };
  for (const Case& c : silent) {
    SCOPED_TRACE(c.bind);
    RunningServer server({"--bind", c.bind, "--data-dir", "./data"}, dir_, logs_.path());
    ASSERT_TRUE(wait_until([&] { return server.err().find(c.listening) != std::string::npos; }))
        << server.err();
    EXPECT_FALSE(hears_any_service(probe, 2500ms));
    EXPECT_EQ(server.err().find("LAN discovery"), std::string::npos) << server.err();
  }
}

}  // namespace
}  // namespace tavren
