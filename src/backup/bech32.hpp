// Bech32 (BIP-173): a human-readable part, the separator "1", then the data as
// 5-bit groups from the alphabet "qpzry9x8gf2tvdw0s3jn54khce6mua7l" followed by a
// six-character BCH checksum over both. Text is all lower-case or all upper-case,
// never mixed. The data here are bytes regrouped into 5 bits with zero padding.
//
// The 90-character limit of BIP-173 is not applied: the age key encodings that use
// this code do not keep it.
#pragma once

#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace tavren::bech32 {

struct Decoded {
  std::string hrp;          // lower-case
  std::string data;         // the bytes carried
  bool upper_case = false;  // the text was written in upper-case letters
};

// Lower-case Bech32 of `data` under `hrp`, which must be lower-case printable ASCII.
std::string encode(std::string_view hrp, std::string_view data);

// Decodes `text`; fails on characters outside 33..126, mixed case, a missing or
// misplaced separator, characters outside the alphabet, a checksum mismatch, or
// padding that is longer than 4 bits or not zero. Error texts are English.
Result<Decoded> decode(std::string_view text);

}  // namespace tavren::bech32
