#include "backup/bech32.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "lib/text.hpp"

namespace tavren::bech32 {
namespace {

constexpr char kAlphabet[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::size_t kChecksumLength = 6;

constexpr std::array<int, 128> make_decode_table() {
  std::array<int, 128> table{};
  for (int& entry : table) entry = -1;
  for (int i = 0; i < 32; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<int, 128> kDecode = make_decode_table();

std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
  constexpr std::uint32_t kGenerator[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                           0x2a1462b3};
  std::uint32_t check = 1;
  for (std::uint8_t value : values) {
    const std::uint32_t top = check >> 25;
    check = ((check & 0x1ffffff) << 5) ^ value;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) check ^= kGenerator[i];
    }
  }
  return check;
}

// The checksum covers the HRP as its high bits, a zero, then its low bits.
std::vector<std::uint8_t> expand_hrp(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
  return out;
}

}  // namespace

std::string encode(std::string_view hrp, std::string_view data) {
  std::vector<std::uint8_t> groups;
  groups.reserve((data.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : data) {
    acc = (acc << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      groups.push_back(static_cast<std::uint8_t>((acc >> bits) & 31));
    }
  }
  if (bits > 0) groups.push_back(static_cast<std::uint8_t>((acc << (5 - bits)) & 31));

  std::vector<std::uint8_t> values = expand_hrp(hrp);
  values.insert(values.end(), groups.begin(), groups.end());
  values.insert(values.end(), kChecksumLength, 0);
  const std::uint32_t check = polymod(values) ^ 1;

  std::string out(hrp);
  out.push_back('1');
  for (std::uint8_t group : groups) out.push_back(kAlphabet[group]);
  for (std::size_t i = 0; i < kChecksumLength; ++i) {
    out.push_back(kAlphabet[(check >> (5 * (kChecksumLength - 1 - i))) & 31]);
  }
  return out;
}

Result<Decoded> decode(std::string_view text) {
  bool has_lower = false;
  bool has_upper = false;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126) return fail("Bech32 text holds a character outside printable ASCII");
    has_lower = has_lower || (c >= 'a' && c <= 'z');
    has_upper = has_upper || (c >= 'A' && c <= 'Z');
  }
  if (has_lower && has_upper) return fail("Bech32 text mixes upper-case and lower-case letters");

  const std::size_t separator = text.rfind('1');
  if (separator == std::string_view::npos) return fail("Bech32 text has no separator");
  if (separator == 0) return fail("Bech32 text has an empty human-readable part");
  if (text.size() - separator - 1 < kChecksumLength) return fail("Bech32 checksum is too short");

  Decoded decoded;
  decoded.upper_case = has_upper;
  for (char c : text.substr(0, separator)) decoded.hrp.push_back(ascii_lower(c));

  std::vector<std::uint8_t> groups;
  groups.reserve(text.size() - separator - 1);
  for (char c : text.substr(separator + 1)) {
    const int value = kDecode[static_cast<unsigned char>(ascii_lower(c))];
    if (value < 0) return fail("Bech32 text holds a character outside its alphabet");
    groups.push_back(static_cast<std::uint8_t>(value));
  }

  std::vector<std::uint8_t> values = expand_hrp(decoded.hrp);
  values.insert(values.end(), groups.begin(), groups.end());
  if (polymod(values) != 1) return fail("Bech32 checksum does not match");

  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i + kChecksumLength < groups.size(); ++i) {
    acc = ((acc << 5) | groups[i]) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      decoded.data.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Padding longer than 4 bits would be a whole extra group; non-zero padding would
  // give a second spelling of the same bytes.
  if (bits > 4) return fail("Bech32 data has excess padding");
  if ((acc & ((1u << bits) - 1)) != 0) return fail("Bech32 data has non-zero padding");
  return decoded;
}

}  // namespace tavren::bech32
