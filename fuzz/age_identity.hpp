// The identity the age targets decrypt with, so that seeds encrypted to it reach the
// payload. Its recipient, for making seeds (fuzz/make-seeds), is
// age1de7fw9q8tlh8efh6kh427metr4jlq8zpduzkuyhdk4y7c4a23gzsvq09xs.
#pragma once

#include <cstdlib>
#include <string_view>

#include "backup/age.hpp"

namespace tavren::fuzz {

inline constexpr std::string_view kAgeIdentity =
    "AGE-SECRET-KEY-1A5J5N8TCKATMSV8V6CHJ8FQARGHDHAQ9X3WXGXVG23RTQ8WNG0KSZA9XDV";

inline const age::X25519Identity& age_identity() {
  static const age::X25519Identity id = [] {
    auto parsed = age::parse_identity(kAgeIdentity);
    if (!parsed) std::abort();
    return *parsed;
  }();
  return id;
}

}  // namespace tavren::fuzz
