// The server's LAN announcement beside the host's own mDNS responder (Debian's
// avahi-daemon with its default address publishing), in the orders a host meets them:
// daemon first, server first, daemon restarted while the server runs; and against a
// device that contests every name it tries. The "server host" is the test's private
// network namespace; a "client device" namespace joined to it by a veth pair does the
// querying.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mdns_probe.hpp"
#include "private_netns.hpp"
#include "running_server.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::BackgroundProcess;
using test_support::DnsRecord;
using test_support::MdnsProbe;
using test_support::RunningServer;

constexpr const char* kDaemon = "/usr/sbin/avahi-daemon";
constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kNsenter = "/usr/bin/nsenter";
constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kServerLink = "veth-srv";
constexpr const char* kClientLink = "veth-cli";
constexpr const char* kServerAddress = "10.200.0.1";
constexpr const char* kDaemonHost = "kbhost.local";
constexpr const char* kReverseName = "1.0.200.10.in-addr.arpa";
constexpr const char* kType = "_tavren-kb._tcp.local";

// Why the test cannot run here, if it cannot: the tools that link the namespaces, and
// the daemon when it takes part.
std::optional<std::string> missing_peer(bool daemon = true) {
  if (daemon && !fs::exists(kDaemon)) {
    return std::string("avahi-daemon is not installed (scripts/bootstrap --avahi-daemon)");
  }
  for (const char* tool : {kIp, kNsenter, kUnshare}) {
    if (!fs::exists(tool)) return std::string(tool) + " is not installed";
  }
  return std::nullopt;
}

test_support::ChildOutcome run(const std::vector<std::string>& words) {
  return test_support::run_program(words.front(), {words.begin() + 1, words.end()},
                                   test_support::inherited_environment());
}

// A second network namespace, linked to the test's own by a veth pair: 10.200.0.1 on
// this side, 10.200.0.2 on the client's. Only this thread visits it, to open sockets
// there; commands run in it through nsenter.
class ClientDevice {
 public:
  ClientDevice() {
    own_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (own_ < 0 || ::unshare(CLONE_NEWNET) != 0) return;
    client_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (::setns(own_, CLONE_NEWNET) != 0) std::abort();  // the test would run elsewhere
  }
  ~ClientDevice() {
    if (client_ >= 0) ::close(client_);
    if (own_ >= 0) ::close(own_);
  }
  ClientDevice(const ClientDevice&) = delete;
  ClientDevice& operator=(const ClientDevice&) = delete;

  // Creates and configures the link; the failing command's error otherwise.
  std::string link_up() {
    if (client_ < 0) return "cannot make the client namespace";
    const std::string pid = std::to_string(::getpid());
    const std::string client =
        "--net=/proc/" + pid + "/fd/" + std::to_string(client_);
    const std::vector<std::vector<std::string>> steps = {
        {kNsenter, client, kIp, "link", "add", kClientLink, "type", "veth", "peer", "name",
         kServerLink, "netns", pid},
        {kNsenter, client, kIp, "addr", "add", "10.200.0.2/24", "dev", kClientLink},
        {kNsenter, client, kIp, "link", "set", kClientLink, "up"},
        {kIp, "addr", "add", std::string(kServerAddress) + "/24", "dev", kServerLink},
        {kIp, "link", "set", kServerLink, "up"},
    };
    for (const auto& step : steps) {
      const auto done = run(step);
      if (done.status == 0) continue;
      std::string words;
      for (const auto& word : step) words += word + " ";
      return words + ": " + done.err;
    }
    return {};
  }

  // A listener on the client's end of the link.
  std::unique_ptr<MdnsProbe> probe() {
    if (::setns(client_, CLONE_NEWNET) != 0) return nullptr;
    std::unique_ptr<MdnsProbe> made;
    try {
      made = std::make_unique<MdnsProbe>(kClientLink);
    } catch (...) {
    }
    if (::setns(own_, CLONE_NEWNET) != 0) std::abort();
    return made;
  }

 private:
  int own_ = -1;
  int client_ = -1;
};

// avahi-daemon on the server host's link only, with its own configuration, no D-Bus and
// a private /run (its pid file and socket), kept in the foreground with its log on
// standard error. Each start writes a log of its own.
class HostResponder {
 public:
  explicit HostResponder(const fs::path& dir) : dir_(dir) {
    std::ofstream(dir_ / "avahi-daemon.conf")
        << "[server]\n"
           "host-name=kbhost\n"
           "use-ipv4=yes\n"
           "use-ipv6=yes\n"
           "allow-interfaces=" << kServerLink << "\n"
           "enable-dbus=no\n"
           "ratelimit-interval-usec=1000000\n"
           "ratelimit-burst=1000\n"
           "[wide-area]\n"
           "enable-wide-area=no\n"
           "[publish]\n"
           "publish-addresses=yes\n"
           "publish-hinfo=no\n"
           "publish-workstation=yes\n";
  }

  // Starts it and waits until it runs under its host name; false with the log when not.
  bool start() {
    ++starts_;
    const std::string command = "mount -t tmpfs tmpfs /run && exec " + std::string(kDaemon) +
                                " -f " + (dir_ / "avahi-daemon.conf").string() +
                                " --no-drop-root --no-chroot --no-rlimits --no-proc-title";
    process_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{kUnshare, "-m", "--propagation", "private", "/bin/sh", "-c",
                                 command},
        dir_, dir_ / "avahi.out", log_path(starts_));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (process_->err().find("Server startup complete.") != std::string::npos) return true;
      if (!process_->running()) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  void stop() {
    if (process_) process_->terminate(SIGTERM);
  }

  // Every start's log, in order.
  std::string log() const {
    std::string all;
    for (int i = 1; i <= starts_; ++i) all += test_support::read_file(log_path(i));
    return all;
  }

 private:
  fs::path log_path(int start) const { return dir_ / ("avahi-" + std::to_string(start) + ".err"); }

  fs::path dir_;
  int starts_ = 0;
  std::unique_ptr<BackgroundProcess> process_;
};

// The A record heard for `name` while asking for it, if any.
std::optional<std::string> resolve(MdnsProbe& probe, const std::string& name) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    probe.query(name, test_support::kDnsA);
    for (const DnsRecord& r : probe.listen(700ms)) {
      if (r.type == test_support::kDnsA && r.name == name && r.ttl > 0) return r.address;
    }
  }
  return std::nullopt;
}

// The addresses heard for `name` while asking for it a few times: the live ones, and
// those withdrawn (TTL 0).
struct HeardAddresses {
  std::set<std::string> live, withdrawn;
};
HeardAddresses addresses_of(MdnsProbe& probe, const std::string& name) {
  HeardAddresses heard;
  for (int attempt = 0; attempt < 3; ++attempt) {
    probe.query(name, test_support::kDnsA);
    for (const DnsRecord& r : probe.listen(700ms)) {
      if (r.type != test_support::kDnsA || r.name != name) continue;
      (r.ttl > 0 ? heard.live : heard.withdrawn).insert(r.address);
    }
  }
  return heard;
}

// The names that answer the reverse lookup of the server host's address.
std::set<std::string> reverse_names(MdnsProbe& probe) {
  std::set<std::string> names;
  for (int attempt = 0; attempt < 3; ++attempt) {
    probe.query(kReverseName, test_support::kDnsPtr);
    for (const DnsRecord& r : probe.listen(700ms)) {
      if (r.type == test_support::kDnsPtr && r.name == kReverseName && r.ttl > 0) {
        names.insert(r.target);
      }
    }
  }
  return names;
}

class LanHostResponderTest : public ::testing::Test {
 protected:
  // Inside the namespace: the link and the client's listener.
  void SetUp() override {
    if (!test_support::in_private_netns()) return;
    client_.emplace();
    const std::string failed = client_->link_up();
    ASSERT_EQ(failed, "");
    probe_ = client_->probe();
    ASSERT_NE(probe_, nullptr);
  }

  void start_daemon() { ASSERT_TRUE(daemon_.start()) << daemon_.log(); }

  void start_server() {
    server_ = std::make_unique<RunningServer>(
        std::vector<std::string>{"--bind", "0.0.0.0:3210", "--data-dir", "./data"},
        scratch_.path(), logs_.path());
    ASSERT_TRUE(server_->await_healthy("https://127.0.0.1:3210")) << server_->err();
  }

  // What the client sees of the server and of the host: the whole service under the
  // server's first names, both host names resolving to the server host's address, the
  // reverse lookup answering the host's own name only; and no rename in either log.
  void expect_both_seen(const std::string& order) {
    SCOPED_TRACE(order);
    const auto seen = test_support::await_announcement(*probe_, kType, 30s);
    ASSERT_TRUE(seen.complete()) << "ptr " << bool(seen.ptr) << " srv " << bool(seen.srv)
                                 << " txt " << bool(seen.txt) << " a " << bool(seen.a) << "\n"
                                 << server_->err() << daemon_.log();
    static const std::regex first_name("tavren-([0-9a-f]{12})\\._tavren-kb\\._tcp\\.local");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(seen.ptr->target, match, first_name)) << seen.ptr->target;
    const std::string host = "tavren-" + match[1].str() + ".local";
    EXPECT_EQ(seen.srv->target, host);
    EXPECT_EQ(seen.srv->port, 3210);
    ASSERT_EQ(seen.txt->txt.size(), 3u);
    EXPECT_EQ(seen.txt->txt[0], "product=tavren-knowledge");
    EXPECT_EQ(seen.txt->txt[1], "protocol=2");
    EXPECT_EQ(seen.txt->txt[2].rfind("name=", 0), 0u);
    EXPECT_EQ(seen.a->address, kServerAddress);

    const auto server_host = resolve(*probe_, host);
    const auto daemon_host = resolve(*probe_, kDaemonHost);
    EXPECT_EQ(server_host.value_or("(none)"), kServerAddress);
    EXPECT_EQ(daemon_host.value_or("(none)"), kServerAddress);
    const std::set<std::string> reverse = reverse_names(*probe_);
    EXPECT_EQ(reverse, (std::set<std::string>{kDaemonHost}));

    const std::string daemon_log = daemon_.log();
    EXPECT_EQ(daemon_log.find("conflict"), std::string::npos) << daemon_log;
    EXPECT_EQ(daemon_log.find("kbhost-2"), std::string::npos) << daemon_log;
    EXPECT_EQ(server_->err().find("LAN discovery"), std::string::npos) << server_->err();

    instance_ = seen.ptr->target;
    std::string reverse_text;
    for (const auto& name : reverse) reverse_text += " " + name;
    std::cout << "[" << order << "] client saw: PTR " << kType << " -> " << instance_
              << " (ttl " << seen.ptr->ttl << "); SRV " << seen.srv->target << ":"
              << seen.srv->port << " (ttl " << seen.srv->ttl << "); TXT "
              << seen.txt->txt[0] << " " << seen.txt->txt[1] << " " << seen.txt->txt[2]
              << " (ttl " << seen.txt->ttl << "); " << host << " A "
              << server_host.value_or("(none)") << "; " << kDaemonHost << " A "
              << daemon_host.value_or("(none)") << "; " << kReverseName << " PTR"
              << reverse_text << std::endl;
  }

  // The signal ends the server as it always did, after goodbyes the client hears.
  void expect_goodbye_on(int signal) {
    SCOPED_TRACE(strsignal(signal));
    const int status = server_->terminate(signal);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "wait status " << status;
    std::set<int> withdrawn;
    for (const DnsRecord& r : probe_->listen(1500ms)) {
      if (r.ttl != 0) continue;
      if ((r.type == test_support::kDnsPtr && r.name == kType && r.target == instance_) ||
          (r.type == test_support::kDnsSrv && r.name == instance_) ||
          (r.type == test_support::kDnsTxt && r.name == instance_)) {
        withdrawn.insert(r.type);
      }
    }
    EXPECT_EQ(withdrawn, (std::set<int>{test_support::kDnsPtr, test_support::kDnsSrv,
                                        test_support::kDnsTxt}));
    std::cout << "[" << strsignal(signal) << "] client heard TTL 0 for " << instance_ << ": "
              << withdrawn.size() << " of PTR/SRV/TXT" << std::endl;
    // The host keeps its name.
    EXPECT_EQ(resolve(*probe_, kDaemonHost).value_or("(none)"), kServerAddress);
  }

  test_support::TempDir scratch_{"tavren-lan-host"};
  test_support::TempDir logs_{"tavren-lan-host-logs"};
  std::optional<ClientDevice> client_;
  std::unique_ptr<MdnsProbe> probe_;
  HostResponder daemon_{scratch_.path()};
  std::unique_ptr<RunningServer> server_;
  std::string instance_;
};

TEST_F(LanHostResponderTest, DaemonFirst) {
  if (const auto missing = missing_peer()) GTEST_SKIP() << *missing;
  TAVREN_TEST_IN_PRIVATE_NETNS();
  start_daemon();
  start_server();
  expect_both_seen("daemon first");
  expect_goodbye_on(SIGTERM);
}

TEST_F(LanHostResponderTest, ServerFirst) {
  if (const auto missing = missing_peer()) GTEST_SKIP() << *missing;
  TAVREN_TEST_IN_PRIVATE_NETNS();
  start_server();
  ASSERT_TRUE(test_support::await_announcement(*probe_, kType, 30s).complete())
      << server_->err();
  start_daemon();
  expect_both_seen("server first");
  expect_goodbye_on(SIGTERM);
}

TEST_F(LanHostResponderTest, DaemonRestartedWhileTheServerRuns) {
  if (const auto missing = missing_peer()) GTEST_SKIP() << *missing;
  TAVREN_TEST_IN_PRIVATE_NETNS();
  start_daemon();
  start_server();
  expect_both_seen("daemon first, before its restart");
  daemon_.stop();
  start_daemon();
  expect_both_seen("daemon restarted");
  expect_goodbye_on(SIGINT);
}

// An address added to the link while the server runs is announced under its host name;
// one taken away is withdrawn.
TEST_F(LanHostResponderTest, TheHostNameFollowsTheLinksAddresses) {
  if (const auto missing = missing_peer(false)) GTEST_SKIP() << *missing;
  TAVREN_TEST_IN_PRIVATE_NETNS();
  start_server();
  const auto seen = test_support::await_announcement(*probe_, kType, 30s);
  ASSERT_TRUE(seen.complete()) << server_->err();
  const std::string host = seen.srv->target;
  const std::string added = "10.200.0.7";
  const auto change = [&](const char* verb) {
    const auto done = run({kIp, "addr", verb, added + "/24", "dev", kServerLink});
    ASSERT_EQ(done.status, 0) << done.err;
  };

  change("add");
  HeardAddresses heard;
  for (int round = 0; round < 10 && heard.live.count(added) == 0; ++round) {
    heard = addresses_of(*probe_, host);
  }
  EXPECT_EQ(heard.live, (std::set<std::string>{kServerAddress, added}));

  change("del");
  heard = {};
  for (int round = 0; round < 10 && heard.withdrawn.count(added) == 0; ++round) {
    heard = addresses_of(*probe_, host);
  }
  EXPECT_EQ(heard.withdrawn, std::set<std::string>{added});
  EXPECT_EQ(addresses_of(*probe_, host).live, std::set<std::string>{kServerAddress});
}

// A device on the client's side that claims for itself the names the server probes
// for: instance names get an SRV of the device's, host names an A record. `forever`
// contests every name; otherwise only the first instance and host names heard.
class Contester {
 public:
  Contester(MdnsProbe& probe, bool forever)
      : thread_([this, &probe, forever] { run(probe, forever); }) {}
  ~Contester() { stop(); }

  void stop() {
    going_ = false;
    if (thread_.joinable()) thread_.join();
  }
  // Whether a first instance name and a first host name have both been contested.
  bool both_contested() const { return contested_ >= 2; }

 private:
  void run(MdnsProbe& probe, bool forever) {
    const std::string service = std::string("._") + "tavren-kb._tcp.local";
    std::string first_service, first_host;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (going_ && std::chrono::steady_clock::now() < deadline) {
      for (const std::string& name : probe.questions(100ms)) {
        DnsRecord claim;
        claim.name = name;
        claim.ttl = 120;
        std::string* first = nullptr;
        if (name.size() > service.size() &&
            name.compare(name.size() - service.size(), service.size(), service) == 0) {
          claim.type = test_support::kDnsSrv;
          claim.target = "contester.local";
          claim.port = 9;
          first = &first_service;
        } else if (name.rfind("tavren-", 0) == 0 && name.find("._") == std::string::npos) {
          claim.type = test_support::kDnsA;
          claim.address = "10.200.0.9";
          first = &first_host;
        } else {
          continue;
        }
        if (first->empty()) {
          *first = name;
          ++contested_;
        }
        if (forever || *first == name) probe.answer({claim});
      }
    }
  }

  std::atomic<bool> going_{true};
  std::atomic<int> contested_{0};
  std::thread thread_;
};

constexpr const char* kUnavailable = "[tavren-knowledge] LAN discovery unavailable: ";

// Renaming cannot end this: the server says so once and goes on serving.
TEST_F(LanHostResponderTest, ANameContestedWithoutEndIsReportedOnceAndServingGoesOn) {
  if (const auto missing = missing_peer(false)) GTEST_SKIP() << *missing;
  TAVREN_TEST_IN_PRIVATE_NETNS();
  Contester contester(*probe_, true);
  start_server();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (server_->err().find(kUnavailable) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  // Contested a while longer: still one line.
  std::this_thread::sleep_for(3s);
  contester.stop();

  const std::string err = server_->err();
  static const std::regex line(
      R"re(\[tavren-knowledge\] LAN discovery unavailable: the mDNS names "TAVREN-[0-9a-f]{12}( #[0-9]+)?" and "tavren-[0-9a-f]{12}(-[0-9]+)?\.local" are contested on the network \(renamed [0-9]+ times\)\n)re");
  const auto lines = std::distance(std::sregex_iterator(err.begin(), err.end(), line),
                                   std::sregex_iterator());
  EXPECT_EQ(lines, 1) << err;
  EXPECT_EQ(err.find(kUnavailable), err.rfind(kUnavailable)) << err;
  EXPECT_TRUE(server_->await_healthy("https://127.0.0.1:3210")) << err;
}

// One conflict on each name is settled by one rename each, silently, and the client
// finds the service under the new names.
TEST_F(LanHostResponderTest, AConflictSettledByOneRenameIsNotReported) {
  if (const auto missing = missing_peer(false)) GTEST_SKIP() << *missing;
  TAVREN_TEST_IN_PRIVATE_NETNS();
  Contester contester(*probe_, false);
  start_server();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!contester.both_contested() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(contester.both_contested()) << server_->err();
  contester.stop();

  const auto seen = test_support::await_announcement(*probe_, kType, 30s);
  ASSERT_TRUE(seen.complete()) << server_->err();
  static const std::regex renamed(
      "tavren-([0-9a-f]{12}) #2\\._tavren-kb\\._tcp\\.local");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(seen.ptr->target, match, renamed)) << seen.ptr->target;
  EXPECT_EQ(seen.srv->target, "tavren-" + match[1].str() + "-2.local");
  EXPECT_EQ(seen.a->address, kServerAddress);
  // Past the time a contest may take before it is reported.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(server_->err().find(kUnavailable), std::string::npos) << server_->err();
}

}  // namespace
}  // namespace tavren
