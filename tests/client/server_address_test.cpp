#include "client/server_address.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/text.hpp"
#include "support/files.hpp"

namespace tavren {
namespace {

using nlohmann::json;
using test_support::read_file_or_throw;

constexpr const char* kInvalid = "服务地址无效";
constexpr const char* kScheme = "服务地址必须是 http:// 或 https:// 地址";
constexpr const char* kCredentials = "服务地址不能包含用户名或密码";
constexpr const char* kHttps = "共享知识库连接必须使用 HTTPS；仅本机回环地址允许 HTTP";

const std::string kFixtures = std::string(TAVREN_SOURCE_DIR) + "/tests/fixtures/url/";

// `text` as a JSON string, for messages and the known-differences table; invalid
// UTF-8 shows as U+FFFD.
std::string quoted(const std::string& text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::vector<std::string> split(std::string_view line, char separator) {
  std::vector<std::string> fields;
  for (;;) {
    std::size_t at = line.find(separator);
    fields.emplace_back(line.substr(0, at));
    if (at == std::string_view::npos) return fields;
    line.remove_prefix(at + 1);
  }
}

// What a parse should give: a refusal, or the URL's parts as a browser names them.
struct Outcome {
  std::string message;  // empty for a parsed URL
  std::string href, protocol, host, hostname, port;
  std::string normalized;  // normalize_server_url's value or message

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  if (!o.message.empty()) return out << "refused: " << o.message;
  return out << "href=" << o.href << " protocol=" << o.protocol << " host=" << o.host
             << " hostname=" << o.hostname << " port=" << o.port << " normalized=" << o.normalized;
}

Outcome observe(const std::string& input) {
  Outcome o;
  Result<ServerUrl> url = parse_server_url(input);
  if (!url) {
    o.message = url.error().message;
    return o;
  }
  o.href = url->href();
  o.protocol = url->scheme + ":";
  o.hostname = url->host;
  o.port = url->port ? std::to_string(*url->port) : "";
  o.host = o.hostname + (o.port.empty() ? "" : ":" + o.port);
  Result<std::string> normalized = normalize_server_url(input);
  o.normalized = normalized ? *normalized : normalized.error().message;
  return o;
}

// A canonical host (as a browser serialises it) that names this machine.
bool canonical_loopback(const std::string& hostname) {
  if (hostname == "localhost" || hostname == "[::1]") return true;
  std::vector<std::string> parts = split(hostname, '.');
  return parts.size() == 4 && parts[0] == "127" &&
         hostname.find_first_not_of("0123456789.") == std::string::npos;
}

// The outcome the address checks owe a URL that a WHATWG parser read as given.
Outcome expect_parsed(const std::string& href, const std::string& origin,
                      const std::string& protocol, const std::string& username,
                      const std::string& password, const std::string& host,
                      const std::string& hostname, const std::string& port) {
  Outcome o;
  if (protocol != "http:" && protocol != "https:") {
    o.message = kScheme;
  } else if (!username.empty() || !password.empty()) {
    o.message = kCredentials;
  } else {
    o.href = href;
    o.protocol = protocol;
    o.host = host;
    o.hostname = hostname;
    o.port = port;
    o.normalized = protocol == "https:" || canonical_loopback(hostname) ? origin : kHttps;
  }
  return o;
}

Outcome expect_failure() {
  Outcome o;
  o.message = kInvalid;
  return o;
}

// Rows where this parser knowingly differs from the table it is checked against,
// read from known-differences.tsv: (table, input) → reason.
class KnownDifferences {
 public:
  KnownDifferences() {
    std::istringstream lines(read_file_or_throw(kFixtures + "known-differences.tsv"));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> fields = split(line, '\t');
      if (fields.size() != 3) throw std::runtime_error("bad known-differences line: " + line);
      entries_[{fields[0], json::parse(fields[2]).get<std::string>()}] = fields[1];
    }
  }

  // The reason `input` of `table` differs, or nothing.
  std::optional<std::string> reason(const std::string& table, const std::string& input) {
    auto found = entries_.find({table, input});
    if (found == entries_.end()) return std::nullopt;
    seen_.insert(found->first);
    return found->second;
  }

  // Entries of `table` that no row asked about.
  std::vector<std::string> unused(const std::string& table) const {
    std::vector<std::string> out;
    for (const auto& [key, reason] : entries_) {
      if (key.first == table && !seen_.count(key)) out.push_back(quoted(key.second));
    }
    return out;
  }

 private:
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::set<std::pair<std::string, std::string>> seen_;
};

// Counts of the rows a table run left out, by reason, printed for the record.
class SkipLog {
 public:
  explicit SkipLog(std::string table) : table_(std::move(table)) {}
  ~SkipLog() {
    std::cout << "[ " << table_ << " ] checked " << checked_ << " rows";
    for (const auto& [reason, count] : counts_)
      std::cout << "; skipped " << count << " (" << reason << ")";
    std::cout << "\n";
  }
  void skip(const std::string& reason) { ++counts_[reason]; }
  void checked() { ++checked_; }

 private:
  std::string table_;
  std::map<std::string, int> counts_;
  int checked_ = 0;
};

// Compares one row, honouring the known differences: a listed row must still differ,
// so that the list never hides a row that has come to agree. Without
// `compare_normalized` the row says nothing about normalize_server_url.
void check_row(KnownDifferences& known, SkipLog& log, const std::string& table,
               const std::string& input, Outcome expected, bool compare_normalized = true) {
  SCOPED_TRACE(table + " input " + quoted(input));
  Outcome actual = observe(input);
  if (!compare_normalized) {
    actual.normalized.clear();
    expected.normalized.clear();
  }
  if (std::optional<std::string> reason = known.reason(table, input)) {
    EXPECT_NE(actual, expected) << "listed as a known difference (" << *reason
                                << ") but agrees now; drop it from known-differences.tsv";
    // An older Unicode table may only be stricter than the current one: a host it
    // cannot map is refused, never turned into some other name.
    if (reason->starts_with("icu72-")) {
      EXPECT_EQ(actual.message, kInvalid);
    }
    if (*reason == "empty-password") {
      EXPECT_EQ(actual.message, kCredentials);
    }
    log.skip("known difference: " + *reason);
    return;
  }
  log.checked();
  EXPECT_EQ(actual, expected) << "to accept the difference, list it as\n"
                              << table << "\t<reason>\t" << quoted(input);
}

// `input` without leading and trailing C0 controls and spaces, as the URL parser
// first strips it.
std::string_view c0_strip(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  return input;
}

// JSON text with every lone UTF-16 surrogate escape turned into U+FFFD, as a browser's
// conversion of a string to a USVString does before the URL parser sees it.
std::string replace_lone_surrogates(const std::string& text) {
  auto unit_at = [&](std::size_t i) -> int {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    return std::stoi(text.substr(i + 2, 4), nullptr, 16);
  };
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      out += text[i++];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] != 'u') {
      out.append(text, i, 2);
      i += 2;
      continue;
    }
    const int unit = unit_at(i);
    if (unit >= 0xd800 && unit <= 0xdbff) {
      const int next = unit_at(i + 6);
      if (next >= 0xdc00 && next <= 0xdfff) {
        out.append(text, i, 12);
        i += 12;
        continue;
      }
      out += "\\ufffd";
    } else if (unit >= 0xdc00 && unit <= 0xdfff) {
      out += "\\ufffd";
    } else {
      out.append(text, i, 6);
    }
    i += 6;
  }
  return out;
}

json read_wpt(const std::string& name) {
  return json::parse(replace_lone_surrogates(read_file_or_throw(kFixtures + "wpt/" + name)));
}

// ---- The four functions on their own ---------------------------------------------

TEST(NormalizeServerUrl, CanonicalBaseOrMessage) {
  struct Case {
    const char* input;
    const char* result;  // the base URL, or the message
  };
  const Case cases[] = {
      {"  https://192.168.1.10:3210/  ", "https://192.168.1.10:3210"},
      {"https://EXAMPLE.com:443/path/to?q=1#frag", "https://example.com"},
      {"https://example.com:3210/", "https://example.com:3210"},
      {"https://localhost:80", "https://localhost:80"},
      {"https://0xC0.0xA8.1.10:3210", "https://192.168.1.10:3210"},
      {"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]"},
      {"https://münchen.de", "https://xn--mnchen-3ya.de"},
      // UTS #46 as the URL Standard applies it: symbols and emoji are valid, and the
      // hyphen rules of IDNA2008 are not checked.
      {"https://💩.local", "https://xn--ls8h.local"},
      {"https://☃.local", "https://xn--n3h.local"},
      {"https://知识-.lan", "https://xn----u53cm97c.lan"},
      {"https://-知识.lan", "https://xn----v53cm97c.lan"},
      {"https://ab--知.local", "https://xn--ab---t08j.local"},
      // ... but the joiner and bidi rules are, and so is Punycode in a mixed domain.
      {"https://a\u200Db.lan", kInvalid},
      {"https://\u05D0a.lan", kInvalid},
      {"https://xn--a.知识", kInvalid},
      {"https://example.com.", "https://example.com."},
      // Plain HTTP only towards this machine.
      {"http://192.168.1.10:3210/", kHttps},
      {"http://127.0.0.1:3210", "http://127.0.0.1:3210"},
      {"http://localhost:3210/x?y#z", "http://localhost:3210"},
      {"http://[::1]:3210", "http://[::1]:3210"},
      {"http://LOCALHOST.", "http://localhost."},
      {"http://localhost:80", "http://localhost"},
      {"http://127.1", "http://127.0.0.1"},
      {"http://0x7f000001", "http://127.0.0.1"},
      {"http://[::ffff:127.0.0.1]", kHttps},
      {"http://[::]", kHttps},
      {"http://0.0.0.0:3210", kHttps},
      {"http://localhost.example", kHttps},
      // Other schemes, and text that is no URL.
      {"ftp://example.com", kScheme},
      {"tavren:", kScheme},
      {"localhost:3210", kScheme},
      {"https://", kInvalid},
      {"http:", kInvalid},
      {"not an address", kInvalid},
      {"", kInvalid},
      {"192.168.1.10:3210", kInvalid},
      {"https://ex\xffmple.com", kInvalid},
      {"https://example.com:65536", kInvalid},
      // Credentials of any kind.
      {"https://user@example.com", kCredentials},
      {"https://:secret@example.com", kCredentials},
      {"https://user:@example.com", kCredentials},
      {"https://@example.com", "https://example.com"},
      // Unicode white space goes before the URL parser's own trimming.
      {"\u3000https://example.com\u00a0", "https://example.com"},
      {"\u2028\thttps://example.com/\u0085", "https://example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quoted(c.input));
    Result<std::string> result = normalize_server_url(c.input);
    EXPECT_EQ(result ? *result : result.error().message, c.result);
  }
}

// The user info "://:@" carries an empty password after its colon; a browser drops
// it from the URL, but the address still came with a password field.
TEST(NormalizeServerUrl, EmptyPasswordAfterColonIsRefused) {
  for (const char* input : {"https://:@example.com", "http://:@localhost"}) {
    SCOPED_TRACE(input);
    Result<ServerUrl> url = parse_server_url(input);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message, kCredentials);
  }
}

// Hosts as a URL gives them and as other callers might pass them; a NUL must not cut
// a host short when it is read as an IP address.
TEST(IsLoopbackHost, Table) {
  struct Case {
    std::string_view host;
    bool loopback;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"localhost", true},
      {"LOCALHOST.", true},
      {"LocalHost..", true},
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"127.255.255.255.", true},
      {"[::1]", true},
      {"::1", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"localhost.example", false},
      {"localhostx", false},
      {"my-localhost", false},
      {"0.0.0.0", false},
      {"128.0.0.1", false},
      {"[::ffff:127.0.0.1]", false},
      {"[::]", false},
      {"[::2]", false},
      {"127.1", false},
      {"127.000.0.1", false},
      {"[::1%lo]", false},
      {"127.0.0.1\0.example"sv, false},
      {"localhost\0"sv, false},
      {"", false},
      {"[]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quoted(std::string(c.host)));
    EXPECT_EQ(is_loopback_host(c.host), c.loopback);
  }
}

TEST(ServerBaseUrl, DropsPathQueryAndFragmentOnly) {
  Result<ServerUrl> url = parse_server_url("https://[::1]:8443/a/b/?q=%20x#f/");
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_EQ(url->href(), "https://[::1]:8443/a/b/?q=%20x#f/");
  EXPECT_EQ(server_base_url(*url), "https://[::1]:8443");

  // The URL itself is left as it was.
  EXPECT_EQ(url->path, (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(url->query, "q=%20x");
}

// ---- Against Node's URL class ------------------------------------------------------

TEST(ServerUrlNodeFixture, MatchesNodeUrlClass) {
  KnownDifferences known;
  SkipLog log("node-url.tsv");
  std::istringstream lines(read_file_or_throw(kFixtures + "node-url.tsv"));
  int rows = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    ++rows;
    std::vector<std::string> f = split(line, '\t');
    ASSERT_TRUE(f.size() == 2 || f.size() == 9) << line;
    const std::string input = json::parse(f[0]).get<std::string>();
    const Outcome expected = f.size() == 2
                                 ? expect_failure()
                                 : expect_parsed(f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]);
    check_row(known, log, "node", input, expected);
  }
  EXPECT_GT(rows, 100);
  EXPECT_EQ(known.unused("node"), std::vector<std::string>{});
}

// ---- Against the web-platform-tests URL data ---------------------------------------

// The scheme as the URL parser reads it from the start of `input` (lower-cased), or
// empty when the input does not begin with one; `rest` gets what follows the ":".
std::string leading_scheme(std::string_view input, std::string* rest) {
  std::string cleaned;
  for (char c : c0_strip(input)) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  std::size_t colon = cleaned.find(':');
  if (colon == 0 || colon == std::string::npos) return "";
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = cleaned[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && (i == 0 || !other)) return "";
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  if (rest) *rest = cleaned.substr(colon + 1);
  return scheme;
}

TEST(ServerUrlWpt, UrlTestData) {
  KnownDifferences known;
  SkipLog log("urltestdata.json");
  for (const json& row : read_wpt("urltestdata.json")) {
    if (!row.is_object()) continue;
    const std::string input = row["input"];
    const bool failure = row.value("failure", false);
    std::string rest;
    const std::string scheme = leading_scheme(input, &rest);
    const std::string protocol = failure ? "" : row["protocol"].get<std::string>();
    // Only rows about http and https: those that parse to one, and failures of
    // inputs that name one.
    const bool about_http = failure ? scheme == "http" || scheme == "https"
                                    : protocol == "http:" || protocol == "https:";
    if (!about_http) continue;
    if (scheme.empty()) {
      log.skip("relative reference: needs its base URL");
      continue;
    }
    // Against a base of the same special scheme, "http:x" and "http:/x" are relative.
    if (row["base"].is_string() &&
        leading_scheme(row["base"].get<std::string>(), nullptr) == scheme &&
        rest.substr(0, 2) != "//") {
      log.skip("read relative to its base URL");
      continue;
    }
    if (c0_strip(trim_unicode_whitespace(input)) != c0_strip(input)) {
      log.skip("Unicode white space at an end, trimmed before parsing");
      continue;
    }
    const Outcome expected = failure
                                 ? expect_failure()
                                 : expect_parsed(row["href"], row.value("origin", std::string()),
                                                 protocol, row["username"], row["password"],
                                                 row["host"], row["hostname"], row["port"]);
    check_row(known, log, "urltestdata", input, expected, failure || row.contains("origin"));
  }
  EXPECT_EQ(known.unused("urltestdata"), std::vector<std::string>{});
}

// Each host case is parsed as "https://<input>/x" with the characters that would end
// the host percent-encoded, as the web-platform-tests harness does.
void run_host_table(const std::string& file, const std::string& table) {
  KnownDifferences known;
  SkipLog log(file);
  for (const json& row : read_wpt(file)) {
    if (!row.is_object()) continue;
    const std::string host = row["input"];
    if (host.empty()) continue;
    std::string encoded;
    for (char c : host) {
      switch (c) {
        case ':':
          encoded += "%3A";
          break;
        case '/':
          encoded += "%2F";
          break;
        case '?':
          encoded += "%3F";
          break;
        case '#':
          encoded += "%23";
          break;
        case '\\':
          encoded += "%5C";
          break;
        default:
          encoded += c;
      }
    }
    Outcome expected;
    if (row["output"].is_null()) {
      expected = expect_failure();
    } else {
      const std::string output = row["output"];
      expected = expect_parsed("https://" + output + "/x", "https://" + output, "https:", "", "",
                               output, output, "");
    }
    check_row(known, log, table, "https://" + encoded + "/x", expected);
  }
  EXPECT_EQ(known.unused(table), std::vector<std::string>{});
}

TEST(ServerUrlWpt, IdnaTestV2) { run_host_table("IdnaTestV2.json", "IdnaTestV2"); }

TEST(ServerUrlWpt, ToAscii) { run_host_table("toascii.json", "toascii"); }

}  // namespace
}  // namespace tavren
