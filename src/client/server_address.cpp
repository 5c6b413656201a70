#include "client/server_address.hpp"

#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <boost/url/grammar/lut_chars.hpp>
#include <memory>
#include <string>
#include <utility>

#include "lib/text.hpp"

// The parser below is the URL Standard's "basic URL parser" for an input without a
// base URL. Boost.URL parses RFC 3986 references, which refuse or read differently
// much of what the Standard accepts ("https:host", backslashes, tabs inside the text,
// 0xC0.0xA8.1.10, spaces in paths), so only its percent-encoding is used here.
//
// The input is valid UTF-8 and is walked byte by byte: every character the Standard's
// states react to is ASCII, and encoding a code point is encoding its UTF-8 bytes.

namespace tavren {

namespace {

constexpr const char* kInvalidAddress = "服务地址无效";
constexpr const char* kSchemeRequired = "服务地址必须是 http:// 或 https:// 地址";
constexpr const char* kNoCredentials = "服务地址不能包含用户名或密码";
constexpr const char* kHttpsRequired = "共享知识库连接必须使用 HTTPS；仅本机回环地址允许 HTTP";

namespace grammar = boost::urls::grammar;

// The Standard's percent-encode sets, written as the bytes that stay as they are.
// Bytes from 0x7F up are always encoded.
constexpr bool printable_ascii(unsigned char c) { return c > 0x20 && c < 0x7f; }
constexpr bool in(unsigned char c, std::string_view set) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}
constexpr grammar::lut_chars kKeepC0Control([](char c) {
  return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f;
});
constexpr grammar::lut_chars kKeepFragment([](char c) {
  return printable_ascii(static_cast<unsigned char>(c)) &&
         !in(static_cast<unsigned char>(c), "\"<>`");
});
constexpr grammar::lut_chars kKeepSpecialQuery([](char c) {
  return printable_ascii(static_cast<unsigned char>(c)) &&
         !in(static_cast<unsigned char>(c), "\"#<>'");
});
constexpr grammar::lut_chars kKeepPath([](char c) {
  return printable_ascii(static_cast<unsigned char>(c)) &&
         !in(static_cast<unsigned char>(c), "\"#<>?^`{}");
});
constexpr grammar::lut_chars kKeepUserinfo([](char c) {
  return printable_ascii(static_cast<unsigned char>(c)) &&
         !in(static_cast<unsigned char>(c), "\"#<>?^`{}/:;=@[\\]|");
});

// WHATWG percent-encoding: bytes outside `keep` become %XX; "%" itself is kept as
// written (Boost.URL's encoder requires "%" to be reserved, so it cannot do this).
std::string percent_encode(std::string_view bytes, const grammar::lut_chars& keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    if (keep(c)) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_forbidden_host_byte(unsigned char c) {
  return c == 0x00 || c == 0x09 || c == 0x0a || c == 0x0d || in(c, " #/:<>?@[\\]^|");
}

bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7f;
}

// ---- IPv4 -------------------------------------------------------------------------

// Above every value an IPv4 part may take; longer numbers stop growing here.
constexpr std::uint64_t kTooLarge = std::uint64_t{1} << 33;

// The Standard's "IPv4 number parser": decimal, 0x hexadecimal or 0-prefixed octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = hex_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = std::min(value * radix + static_cast<unsigned>(digit), kTooLarge);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

bool ends_in_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

// Dotted decimal of the address that `domain` spells, or nothing when it spells none.
std::optional<std::string> parse_ipv4(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    std::optional<std::uint64_t> number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t last = numbers.back();
  if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));

  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!text.empty()) text += '.';
    text += std::to_string((address >> shift) & 0xff);
  }
  return text;
}

// ---- IPv6 -------------------------------------------------------------------------

using Ipv6Pieces = std::array<std::uint16_t, 8>;

// The Standard's IPv6 parser over the text between the brackets.
std::optional<Ipv6Pieces> parse_ipv6(std::string_view input) {
  Ipv6Pieces address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  const auto end = input.size();

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < end) {
    if (piece == 8) return std::nullopt;
    if (input[p] == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < end && hex_value(input[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(input[p]));
      ++p;
      ++length;
    }
    if (p < end && input[p] == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < end) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (input[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (p < end && is_ascii_digit(input[p])) {
          unsigned number = static_cast<unsigned>(input[p] - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (p < end && input[p] == ':') {
      ++p;
      if (p == end) return std::nullopt;
    } else if (p < end) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Lower-case hexadecimal pieces with the first longest run of two or more zero
// pieces written as "::"; never the dotted IPv4 form.
std::string serialize_ipv6(const Ipv6Pieces& address) {
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t run = i;
    while (run < 8 && address[run] == 0) ++run;
    if (run - i > best) {
      best = run - i;
      compress = i;
    }
    i = run;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    for (unsigned value = address[i]; value != 0 || piece.empty(); value >>= 4) {
      piece.insert(piece.begin(), kHex[value & 0xf]);
    }
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}

// ---- Domains ----------------------------------------------------------------------

std::string percent_decode(std::string_view input) {
  std::string out;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && hex_value(input[i + 1]) >= 0 &&
        hex_value(input[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// UTS #46 with the URL Standard's options: non-transitional, CheckBidi and CheckJoiners,
// no STD3 rules (the host parser's forbidden code points stand in for them). Null when
// ICU cannot build it, which fails every non-ASCII host.
const UIDNA* url_standard_idna() {
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return idna;
}

// ICU always applies these checks; the Standard turns them off (CheckHyphens and
// VerifyDnsLength false).
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// UTS #46 ToASCII of a whole domain, or nothing when it fails.
std::optional<std::string> uts46_to_ascii(const std::string& domain) {
  const UIDNA* idna = url_standard_idna();
  constexpr auto kLongest = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4);
  if (idna == nullptr || domain.size() > kLongest) {
    return std::nullopt;
  }
  // Mapping may lengthen the text (and Punycode more so); ICU says how much it needs.
  std::string out(domain.size() * 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                               out.data(), static_cast<std::int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

// The Standard's "domain to ASCII" with beStrict false. An all-ASCII domain is only
// lower-cased (its "xn--" labels are not decoded); any other goes through UTS #46.
std::optional<std::string> domain_to_ascii(std::string domain) {
  std::string result;
  if (is_ascii(domain)) {
    result = std::move(domain);
    for (char& c : result) c = ascii_lower(c);
  } else {
    // Since Unicode 15.1, UTS #46 maps U+1E9E (capital sharp s) to U+00DF, as it maps
    // U+00DF itself; older tables (ICU 72's among them) map it to "ss", another name.
    for (std::size_t at; (at = domain.find("\xE1\xBA\x9E")) != std::string::npos;) {
      domain.replace(at, 3, "\xC3\x9F");
    }
    std::optional<std::string> ascii = uts46_to_ascii(domain);
    if (!ascii) return std::nullopt;
    result = std::move(*ascii);
  }
  if (result.empty()) return std::nullopt;
  for (char c : result) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return result;
}

// The Standard's host parser. Returns the serialised host.
std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    std::optional<Ipv6Pieces> address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return std::string("[").append(serialize_ipv6(*address)).append("]");
  }
  if (!special) {
    for (char c : input) {
      if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return percent_encode(input, kKeepC0Control);
  }
  std::string domain = percent_decode(input);
  // Invalid UTF-8 decodes to U+FFFD, which UTS #46 disallows.
  if (!is_valid_utf8(domain)) return std::nullopt;
  std::optional<std::string> ascii = domain_to_ascii(std::move(domain));
  if (!ascii) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- URLs -------------------------------------------------------------------------

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

struct Authority {
  std::string username;
  std::optional<std::string> password;
  std::string host;
  std::optional<std::uint16_t> port;
};

// The authority, host and port states over `authority` (already cut at the first
// character that ends it).
std::optional<Authority> parse_authority(std::string_view authority, std::string_view scheme,
                                         bool special) {
  Authority out;
  std::size_t at = authority.rfind('@');
  std::string_view host_port = authority;
  if (at != std::string_view::npos) {
    host_port = authority.substr(at + 1);
    if (host_port.empty()) return std::nullopt;
    // Every "@" but the last belongs to the user info, written as "%40".
    std::string userinfo;
    for (char c : authority.substr(0, at)) {
      if (c == '@') {
        userinfo += "%40";
      } else {
        userinfo += c;
      }
    }
    std::size_t colon = userinfo.find(':');
    out.username = percent_encode(std::string_view(userinfo).substr(0, colon), kKeepUserinfo);
    if (colon != std::string::npos) {
      out.password = percent_encode(std::string_view(userinfo).substr(colon + 1), kKeepUserinfo);
    }
  }

  std::size_t colon = std::string_view::npos;
  bool inside_brackets = false;
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    if (host_port[i] == '[') inside_brackets = true;
    if (host_port[i] == ']') inside_brackets = false;
    if (host_port[i] == ':' && !inside_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host_text = host_port.substr(0, colon);
  if (host_text.empty() && (special || colon != std::string_view::npos)) return std::nullopt;
  std::optional<std::string> host = parse_host(host_text, special);
  if (!host) return std::nullopt;
  out.host = std::move(*host);

  if (colon != std::string_view::npos) {
    std::string_view digits = host_port.substr(colon + 1);
    std::uint32_t port = 0;
    for (char c : digits) {
      if (!is_ascii_digit(c)) return std::nullopt;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return std::nullopt;
    }
    if (!digits.empty() && port != default_port(scheme)) {
      out.port = static_cast<std::uint16_t>(port);
    }
  }
  return out;
}

bool is_single_dot(std::string_view segment) {
  return segment == "." || segment == "%2e" || segment == "%2E";
}

bool is_double_dot(std::string_view segment) {
  if (segment.size() != 2 && segment.size() != 4 && segment.size() != 6) return false;
  std::string lowered;
  for (char c : segment) lowered += ascii_lower(c);
  return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// Path, query and fragment of a special URL; none of them can fail.
void parse_special_rest(std::string_view rest, ServerUrl& url) {
  std::size_t p = 0;
  if (p < rest.size() && (rest[p] == '/' || rest[p] == '\\')) ++p;
  std::string segment;
  char ended_by = '\0';  // "?", "#", or NUL at the end of the input
  for (;; ++p) {
    const bool at_end = p == rest.size();
    const char c = at_end ? '\0' : rest[p];
    const bool slash = c == '/' || c == '\\';
    if (!at_end && !slash && c != '?' && c != '#') {
      segment += c;
      continue;
    }
    if (is_double_dot(segment)) {
      if (!url.path.empty()) url.path.pop_back();
      if (!slash) url.path.emplace_back();
    } else if (is_single_dot(segment)) {
      if (!slash) url.path.emplace_back();
    } else {
      url.path.push_back(percent_encode(segment, kKeepPath));
    }
    segment.clear();
    if (!slash) {
      ended_by = c;
      break;
    }
  }
  if (ended_by == '\0') return;
  rest.remove_prefix(p + 1);
  if (ended_by == '?') {
    const std::size_t hash = rest.find('#');
    url.query = percent_encode(rest.substr(0, hash), kKeepSpecialQuery);
    if (hash == std::string_view::npos) return;
    rest.remove_prefix(hash + 1);
  }
  url.fragment = percent_encode(rest, kKeepFragment);
}

enum class Parsed { kInvalid, kOtherScheme, kServer };

struct ParseOutcome {
  Parsed kind;
  ServerUrl url;
};

bool ends_authority(char c, bool special) {
  return c == '/' || c == '?' || c == '#' || (special && c == '\\');
}

// A file URL fails only in its host.
bool valid_file_rest(std::string_view rest) {
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  if (rest.size() < 2 || !slash(rest[0]) || !slash(rest[1])) return true;
  rest.remove_prefix(2);
  std::size_t end = 0;
  while (end < rest.size() && !ends_authority(rest[end], true)) ++end;
  std::string_view host = rest.substr(0, end);
  const bool drive_letter =
      host.size() == 2 && is_ascii_alpha(host[0]) && (host[1] == ':' || host[1] == '|');
  return drive_letter || host.empty() || parse_host(host, true).has_value();
}

ParseOutcome parse_absolute_url(std::string_view raw) {
  ParseOutcome outcome{Parsed::kInvalid, {}};
  // Leading and trailing C0 controls and spaces go, then every tab and newline.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  // Without a base, an input must begin with a scheme and ":".
  std::size_t colon = 0;
  if (input.empty() || !is_ascii_alpha(input[0])) return outcome;
  while (colon < input.size() &&
         (is_ascii_alpha(input[colon]) || is_ascii_digit(input[colon]) || input[colon] == '+' ||
          input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  if (colon == input.size() || input[colon] != ':') return outcome;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) scheme += ascii_lower(input[i]);
  std::string_view rest = std::string_view(input).substr(colon + 1);

  if (scheme == "file") {
    if (valid_file_rest(rest)) outcome.kind = Parsed::kOtherScheme;
    return outcome;
  }
  const bool special = is_special(scheme);
  if (!special) {
    // Only an authority can fail; an opaque or plain path never does.
    if (rest.substr(0, 2) == "//") {
      rest.remove_prefix(2);
      std::size_t end = 0;
      while (end < rest.size() && !ends_authority(rest[end], false)) ++end;
      if (!parse_authority(rest.substr(0, end), scheme, false)) return outcome;
    }
    outcome.kind = Parsed::kOtherScheme;
    return outcome;
  }

  // Special schemes take any run of slashes and backslashes before the authority.
  std::size_t start = 0;
  while (start < rest.size() && (rest[start] == '/' || rest[start] == '\\')) ++start;
  std::size_t end = start;
  while (end < rest.size() && !ends_authority(rest[end], true)) ++end;
  std::optional<Authority> authority =
      parse_authority(rest.substr(start, end - start), scheme, true);
  if (!authority) return outcome;

  ServerUrl& url = outcome.url;
  url.scheme = scheme;
  url.username = std::move(authority->username);
  url.password = std::move(authority->password);
  url.host = std::move(authority->host);
  url.port = authority->port;
  parse_special_rest(rest.substr(end), url);
  outcome.kind = scheme == "http" || scheme == "https" ? Parsed::kServer : Parsed::kOtherScheme;
  return outcome;
}

}  // namespace

std::string ServerUrl::href() const {
  std::string out = scheme + "://";
  const bool has_password = password && !password->empty();
  if (!username.empty() || has_password) {
    out += username;
    if (has_password) out += ":" + *password;
    out += '@';
  }
  out += host;
  if (port) out.append(":").append(std::to_string(*port));
  for (const std::string& segment : path) out += "/" + segment;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<ServerUrl> parse_server_url(std::string_view text) {
  if (!is_valid_utf8(text)) return fail(kInvalidAddress);
  ParseOutcome outcome = parse_absolute_url(trim_unicode_whitespace(text));
  switch (outcome.kind) {
    case Parsed::kInvalid:
      return fail(kInvalidAddress);
    case Parsed::kOtherScheme:
      return fail(kSchemeRequired);
    case Parsed::kServer:
      break;
  }
  if (!outcome.url.username.empty() || outcome.url.password) return fail(kNoCredentials);
  return std::move(outcome.url);
}

Result<std::string> normalize_server_url(std::string_view text) {
  TAVREN_TRY_ASSIGN(ServerUrl url, parse_server_url(text));
  if (url.scheme == "http" && !is_loopback_host(url.host)) return fail(kHttpsRequired);
  return server_base_url(url);
}

std::string server_base_url(const ServerUrl& url) {
  ServerUrl base = url;
  base.path.assign(1, std::string());
  base.query.reset();
  base.fragment.reset();
  std::string out = base.href();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool is_loopback_host(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  std::string lowered;
  for (char c : host) lowered += ascii_lower(c);
  if (lowered == "localhost") return true;
  if (lowered.find('\0') != std::string::npos) return false;

  // inet_pton takes only the strict forms: four decimal parts without leading zeros,
  // and IPv6 text without a zone.
  unsigned char v4[4];
  if (::inet_pton(AF_INET, lowered.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (::inet_pton(AF_INET6, lowered.c_str(), v6) == 1) {
    static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(std::begin(v6), std::end(v6), std::begin(kLoopback));
  }
  return false;
}

}  // namespace tavren
