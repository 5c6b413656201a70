#include "main/lan_discovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "mdns_probe.hpp"
#include "private_netns.hpp"

namespace tavren {
namespace {

using namespace std::chrono_literals;
using test_support::DnsRecord;
using test_support::MdnsProbe;
using test_support::await_announcement;
using test_support::Announcement;

constexpr const char* kUnavailable = "shared knowledge discovery metadata is unavailable";

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(LanTxtPropertiesTest, TrimsAndCutsTheNameByCharacters) {
  struct Case {
    const char* label;
    std::string name;
    std::string announced;
  };
  const Case cases[] = {
      {"plain", "TAVREN Knowledge", "TAVREN Knowledge"},
      {"trimmed", " \t TAVREN Knowledge\u3000\n", "TAVREN Knowledge"},
      {"130 characters", repeat("a", 130), repeat("a", 120)},
      {"120 characters", repeat("b", 120), repeat("b", 120)},
      // 250 bytes of value: "name=" makes 255, still within the limit.
      {"83 three-byte characters and one byte", repeat("知", 83) + "x", repeat("知", 83) + "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto properties = lan_txt_properties(c.name);
    ASSERT_TRUE(properties) << properties.error().message;
    EXPECT_EQ(*properties, (std::vector<std::string>{"product=tavren-knowledge", "protocol=2",
                                                     "name=" + c.announced}));
  }
}

TEST(LanTxtPropertiesTest, AStringOverTheTxtLimitFails) {
  struct Case {
    std::string name;
    std::string message;
  };
  const Case cases[] = {
      {repeat("知", 100),
       "TXT property 'name' has length 305 bytes, exceeding the 255-byte limit"},
      {repeat("知", 84), "TXT property 'name' has length 257 bytes, exceeding the 255-byte limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto properties = lan_txt_properties(c.name);
    ASSERT_FALSE(properties);
    EXPECT_EQ(properties.error().message, c.message);
    // The same refusal ends the start, before any responder exists.
    auto started = start_lan_discovery(c.name, 3210);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, c.message);
  }
}

TEST(LanDiscoveryStartTest, RefusesWhatCannotBeAnnounced) {
  struct Case {
    const char* label;
    std::string name;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"port 0", "TAVREN Knowledge", 0},
      {"only spaces", "   ", 3210},
      {"only Unicode white space", "\u3000\t\n", 3210},
      {"empty", "", 3210},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto started = start_lan_discovery(c.name, c.port);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, kUnavailable);
  }
}

// ---- on the wire, in a private network namespace ----

TEST(LanDiscoveryNetnsTest, AnnouncesTheServiceAndWithdrawsItWhenDropped) {
  TAVREN_TEST_IN_PRIVATE_NETNS();
  MdnsProbe probe;
  const std::string type = "_tavren-kb._tcp.local";

  std::string first_suffix;
  std::string withdrawn_instance;
  {
    auto discovery = start_lan_discovery("TAVREN Knowledge", 3210);
    ASSERT_TRUE(discovery) << discovery.error().message;
    const std::regex full("TAVREN-([0-9a-f]{12})\\._tavren-kb\\._tcp\\.local\\.");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(discovery->full_name(), match, full)) << discovery->full_name();
    first_suffix = match[1];

    const Announcement seen = await_announcement(probe, type, 15s);
    ASSERT_TRUE(seen.complete()) << "ptr " << bool(seen.ptr) << " srv " << bool(seen.srv)
                                 << " txt " << bool(seen.txt) << " a " << bool(seen.a);
    // Names on the wire are compared in lower case.
    const std::string instance = "tavren-" + first_suffix + "._tavren-kb._tcp.local";
    EXPECT_EQ(seen.ptr->target, instance);
    EXPECT_EQ(seen.srv->target, "tavren-" + first_suffix + ".local");
    EXPECT_EQ(seen.srv->port, 3210);
    EXPECT_EQ(seen.srv->priority, 0);
    EXPECT_EQ(seen.srv->weight, 0);
    EXPECT_EQ(seen.txt->txt, (std::vector<std::string>{"product=tavren-knowledge", "protocol=2",
                                                       "name=TAVREN Knowledge"}));
    EXPECT_EQ(seen.a->address, "127.0.0.1");
    EXPECT_EQ(seen.a->ttl, 120u);
    EXPECT_EQ(seen.ptr->ttl, 4500u);
    EXPECT_EQ(seen.txt->ttl, 4500u);
    EXPECT_EQ(seen.srv->ttl, 4500u);
    withdrawn_instance = instance;
  }

  // Dropping the handle sent goodbye records (TTL 0) after whatever was already queued.
  bool goodbye = false;
  for (const DnsRecord& r : probe.listen(1000ms)) {
    if (r.type == test_support::kDnsPtr && r.target == withdrawn_instance && r.ttl == 0) {
      goodbye = true;
    }
  }
  EXPECT_TRUE(goodbye);
  // Nothing answers for the name any more.
  probe.query(withdrawn_instance, 255);
  probe.query(type, test_support::kDnsPtr);
  for (const DnsRecord& r : probe.listen(1500ms)) {
    if (r.name == withdrawn_instance || r.target == withdrawn_instance) {
      EXPECT_EQ(r.ttl, 0u) << "type " << r.type << " still announced";
    }
  }

  // A new start draws a new suffix and announces a long name cut to 120 characters.
  auto second = start_lan_discovery(repeat("n", 130), 4321);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->full_name().find("TAVREN-" + first_suffix), std::string::npos);
  const Announcement again = await_announcement(probe, type, 15s);
  ASSERT_TRUE(again.complete());
  EXPECT_NE(again.ptr->target, withdrawn_instance);
  EXPECT_EQ(again.srv->port, 4321);
  ASSERT_EQ(again.txt->txt.size(), 3u);
  EXPECT_EQ(again.txt->txt[2], "name=" + repeat("n", 120));
}

}  // namespace
}  // namespace tavren
