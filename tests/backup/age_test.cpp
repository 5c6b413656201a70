#include "backup/age.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "age_test_util.hpp"
#include "backup/bech32.hpp"
#include "lib/token.hpp"

namespace tavren::age::test {
namespace {

constexpr std::size_t kChunk = 65536;
constexpr std::size_t kSealedChunk = kChunk + 16;

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::size_t chunk_count(std::size_t plaintext_size) {
  return plaintext_size == 0 ? 1 : (plaintext_size + kChunk - 1) / kChunk;
}

std::string standard_base64(std::string_view bytes) {
  std::string text = base64url_encode(bytes);
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return text;
}

std::string decode_standard_base64(std::string text) {
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return base64url_decode(text).value();
}

// ---- Keys -------------------------------------------------------------------------

TEST(AgeKeys, GeneratedIdentityRoundTripsThroughItsTexts) {
  const X25519Identity identity = new_identity();
  const std::string secret = format_identity(identity);
  const std::string recipient = format_recipient(identity.recipient());
  EXPECT_TRUE(secret.starts_with("AGE-SECRET-KEY-1"));
  EXPECT_EQ(secret, upper(secret));
  EXPECT_EQ(secret.size(), 74u);
  EXPECT_TRUE(recipient.starts_with("age1"));
  EXPECT_EQ(recipient, lower(recipient));
  EXPECT_EQ(recipient.size(), 62u);

  auto parsed = parse_identity(secret);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(format_identity(*parsed), secret);
  EXPECT_EQ(parsed->recipient(), identity.recipient());
  auto parsed_recipient = parse_recipient(recipient);
  ASSERT_TRUE(parsed_recipient) << parsed_recipient.error().message;
  EXPECT_EQ(*parsed_recipient, identity.recipient());

  EXPECT_NE(format_identity(new_identity()), secret) << "two generated keys are equal";
}

TEST(AgeKeys, RefusesMalformedRecipientTexts) {
  const X25519Identity identity = new_identity();
  const std::string good = format_recipient(identity.recipient());
  std::string flipped = good;
  flipped[10] = flipped[10] == 'q' ? 'p' : 'q';
  const std::string cases[] = {
      "",
      good + " ",
      " " + good,
      good + "\n",
      upper(good),                                    // recipients are lower case only
      "Age1" + good.substr(4),                        // mixed case
      flipped,                                        // checksum
      format_identity(identity),                      // an identity is no recipient
      bech32::encode("age", std::string(31, 'x')),    // short key
      bech32::encode("age", std::string(33, 'x')),    // long key
      bech32::encode("agf", std::string(32, 'x')),    // other HRP
      bech32::encode("age1pq", std::string(32, 'x')), // other HRP ending in "1"
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto parsed = parse_recipient(text);
    EXPECT_FALSE(parsed);
    if (!parsed) {
      EXPECT_TRUE(parsed.error().message.starts_with("invalid age recipient: "));
    }
  }
  EXPECT_TRUE(parse_recipient(bech32::encode("age", std::string(32, 'x'))));
}

TEST(AgeKeys, RefusesMalformedIdentityTexts) {
  const X25519Identity identity = new_identity();
  const std::string good = format_identity(identity);
  std::string flipped = good;
  flipped[20] = flipped[20] == 'Q' ? 'P' : 'Q';
  const std::string cases[] = {
      "",
      good + " ",
      good + "\n",
      lower(good),  // identities are upper case only
      "age-SECRET-KEY-1" + good.substr(16),
      flipped,
      format_recipient(identity.recipient()),
      upper(bech32::encode("age-secret-key-", std::string(31, 'x'))),
      upper(bech32::encode("age-secret-key-", std::string(33, 'x'))),
      upper(bech32::encode("age-secret-key-pq-", std::string(32, 'x'))),
      // A post-quantum identity of the public vectors.
      "AGE-SECRET-KEY-PQ-1HZLGZUPT4ETPKDEV8HSGFDCYZ4E522W0A7PU2LHT8EH9W6YLNC3SW78XKG",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto parsed = parse_identity(text);
    EXPECT_FALSE(parsed);
    if (!parsed) {
      EXPECT_TRUE(parsed.error().message.starts_with("invalid age identity: "));
    }
  }
}

// ---- Round trips ------------------------------------------------------------------

TEST(AgeRoundTrip, EveryRecipientReadsEverySize) {
  std::vector<X25519Identity> identities;
  for (int i = 0; i < 4; ++i) identities.push_back(new_identity());
  std::vector<X25519Recipient> recipients;
  for (const auto& identity : identities) recipients.push_back(identity.recipient());
  const X25519Identity stranger = new_identity();

  const std::size_t sizes[] = {0, 1, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk};
  for (std::size_t count : {1u, 4u}) {
    const std::span<const X25519Recipient> to(recipients.data(), count);
    for (std::size_t size : sizes) {
      SCOPED_TRACE(std::to_string(count) + " recipients, " + std::to_string(size) + " bytes");
      const std::string plaintext = sample_bytes(size, static_cast<std::uint32_t>(size + count));
      // Whole, and in pieces that straddle chunk boundaries.
      for (std::size_t piece : {kWhole, std::size_t{7777}}) {
        const std::string file = encrypt(to, plaintext, piece);
        const std::size_t header = header_size(file);
        ASSERT_NE(header, std::string::npos);
        const std::string_view text(file.data(), header);
        std::size_t stanzas = 0;
        for (std::size_t at = text.find("\n-> X25519 "); at != std::string::npos;
             at = text.find("\n-> X25519 ", at + 1)) {
          ++stanzas;
        }
        EXPECT_EQ(stanzas, count);
        // One sealed chunk per started 64 KiB, and a single empty chunk for nothing:
        // a full last chunk is not followed by an empty one.
        EXPECT_EQ(file.size(), header + 16 + size + 16 * chunk_count(size));

        for (std::size_t i = 0; i < count; ++i) {
          const Outcome outcome = decrypt(identities[i], file, 8192);
          EXPECT_FALSE(outcome.failure) << outcome.message;
          EXPECT_TRUE(outcome.plaintext == plaintext) << "recipient " << i;
        }
        EXPECT_EQ(decrypt(stranger, file).failure, DecryptErrorKind::NoMatch);
      }
    }
  }
}

TEST(AgeRoundTrip, SameRecipientTwiceGetsTwoStanzas) {
  const X25519Identity identity = new_identity();
  const std::vector<X25519Recipient> twice = {identity.recipient(), identity.recipient()};
  const std::string file = encrypt(twice, "twice");
  const std::string_view text(file.data(), header_size(file));
  EXPECT_NE(text.find("\n-> X25519 "), text.rfind("\n-> X25519 "));
  EXPECT_EQ(decrypt(identity, file).plaintext, "twice");
}

TEST(AgeRoundTrip, HeaderIsCanonical) {
  const X25519Identity identity = new_identity();
  const std::string file = encrypt(identity.recipient(), "x");
  const std::string header = file.substr(0, header_size(file));
  // Version line, one stanza of a 43-column share and a 43-column body, MAC line.
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < header.size();) {
    const std::size_t end = header.find('\n', at);
    lines.push_back(header.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "age-encryption.org/v1");
  ASSERT_TRUE(lines[1].starts_with("-> X25519 "));
  const std::string share = lines[1].substr(10);
  EXPECT_EQ(share.size(), 43u);
  EXPECT_EQ(standard_base64(decode_standard_base64(share)), share);
  EXPECT_EQ(lines[2].size(), 43u);
  ASSERT_TRUE(lines[3].starts_with("--- "));
  EXPECT_EQ(lines[3].size(), 4u + 43u);
}

// ---- Encryption errors and streaming ----------------------------------------------

TEST(AgeEncryptor, RefusesRecipientCountsOutsideOneToFour) {
  std::vector<X25519Recipient> recipients;
  for (int i = 0; i < 5; ++i) recipients.push_back(new_identity().recipient());
  auto sink = [](std::string_view) -> Result<void> { return {}; };
  for (std::size_t count : {0u, 5u}) {
    SCOPED_TRACE(count);
    EXPECT_FALSE(Encryptor::create(std::span(recipients.data(), count), sink));
  }
  EXPECT_TRUE(Encryptor::create(std::span(recipients.data(), 4), sink));
}

TEST(AgeEncryptor, RefusesLowOrderRecipientKeys) {
  // The zero point, and the low-order share of the public vectors.
  const std::string low_order = decode_standard_base64("X5yVvKNQjCSx0LFVnIPvWwREXMRYHI6G2CJO3dCfEdc");
  X25519Recipient zero{};
  X25519Recipient small{};
  std::copy(low_order.begin(), low_order.end(), small.key.begin());
  for (const X25519Recipient& bad : {zero, small}) {
    const std::vector<X25519Recipient> recipients = {new_identity().recipient(), bad};
    auto encryptor = Encryptor::create(recipients, [](std::string_view) -> Result<void> { return {}; });
    EXPECT_FALSE(encryptor);
  }
}

TEST(AgeEncryptor, HoldsBackAFullChunkUntilMoreArrives) {
  const X25519Identity identity = new_identity();
  std::string file;
  std::vector<std::size_t> write_sizes;
  auto encryptor = Encryptor::create(std::span(&identity.recipient(), 1),
                                     [&](std::string_view bytes) -> Result<void> {
                                       file.append(bytes);
                                       write_sizes.push_back(bytes.size());
                                       return {};
                                     });
  ASSERT_TRUE(encryptor);
  EXPECT_TRUE(file.empty()) << "create must not write";
  ASSERT_TRUE(encryptor->begin());
  const std::size_t header = file.size();
  EXPECT_EQ(header, header_size(file) + 16) << "begin writes the header and the nonce";

  const std::string plaintext = sample_bytes(2 * kChunk, 9);
  ASSERT_TRUE(encryptor->write(std::string_view(plaintext).substr(0, kChunk)));
  EXPECT_EQ(file.size(), header) << "a full chunk may still be the last one";
  ASSERT_TRUE(encryptor->write(std::string_view(plaintext).substr(kChunk, 1)));
  EXPECT_EQ(file.size(), header + kSealedChunk);
  ASSERT_TRUE(encryptor->write(std::string_view(plaintext).substr(kChunk + 1)));
  EXPECT_EQ(file.size(), header + kSealedChunk);
  ASSERT_TRUE(encryptor->finish());
  EXPECT_EQ(file.size(), header + 2 * kSealedChunk);
  EXPECT_EQ(write_sizes, (std::vector<std::size_t>{header, kSealedChunk, kSealedChunk}));
  EXPECT_EQ(decrypt(identity, file).plaintext, plaintext);

  EXPECT_FALSE(encryptor->write("more"));
  EXPECT_FALSE(encryptor->finish());
}

TEST(AgeEncryptor, PassesOnTheSinkErrorAndStops) {
  const X25519Identity identity = new_identity();
  // The sink fails at its first, then at its second write (the first chunk).
  for (int failing_call : {1, 2}) {
    SCOPED_TRACE(failing_call);
    int calls = 0;
    auto encryptor = Encryptor::create(std::span(&identity.recipient(), 1),
                                       [&](std::string_view) -> Result<void> {
                                         if (++calls == failing_call) return fail("No space left on device (os error 28)");
                                         return {};
                                       });
    ASSERT_TRUE(encryptor);
    auto written = encryptor->write(sample_bytes(kChunk + 1, 1));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "No space left on device (os error 28)");
    auto again = encryptor->finish();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "No space left on device (os error 28)");
    EXPECT_EQ(calls, failing_call) << "nothing is written after a failure";
  }
}

// ---- Decryption errors and streaming ----------------------------------------------

TEST(AgeDecryptor, ReleasesEachChunkOnceTheNextBytesArrive) {
  const X25519Identity identity = new_identity();
  const std::string plaintext = sample_bytes(2 * kChunk + 10, 3);
  const std::string file = encrypt(identity.recipient(), plaintext);
  const std::size_t payload = header_size(file) + 16;

  Decryptor decryptor(identity);
  std::string out;
  ASSERT_TRUE(decryptor.write(std::string_view(file).substr(0, payload - 1), out));
  EXPECT_FALSE(decryptor.header_verified());
  ASSERT_TRUE(decryptor.write(std::string_view(file).substr(payload - 1, 1), out));
  EXPECT_TRUE(decryptor.header_verified());
  ASSERT_TRUE(decryptor.write(std::string_view(file).substr(payload, kSealedChunk), out));
  EXPECT_EQ(out.size(), 0u) << "the first chunk might still be the last";
  ASSERT_TRUE(decryptor.write(std::string_view(file).substr(payload + kSealedChunk, 1), out));
  EXPECT_EQ(out.size(), kChunk);
  ASSERT_TRUE(decryptor.write(std::string_view(file).substr(payload + kSealedChunk + 1), out));
  EXPECT_EQ(out.size(), 2 * kChunk);
  ASSERT_TRUE(decryptor.finish(out));
  EXPECT_TRUE(out == plaintext);
  EXPECT_TRUE(decryptor.finish(out)) << "a second finish changes nothing";
  EXPECT_TRUE(out == plaintext);
}

TEST(AgeDecryptor, EveryTruncationFails) {
  const X25519Identity identity = new_identity();
  const std::string plaintext = sample_bytes(kChunk + 100, 4);
  const std::string file = encrypt(identity.recipient(), plaintext);
  const std::size_t payload = header_size(file) + 16;

  // Inside the header or the nonce: a header failure, nothing released.
  for (std::size_t size = 0; size < payload; ++size) {
    const Outcome outcome = decrypt(identity, std::string_view(file).substr(0, size));
    ASSERT_EQ(outcome.failure, DecryptErrorKind::Header) << size << ": " << outcome.message;
    ASSERT_EQ(outcome.plaintext, "") << size;
  }
  struct Case {
    std::size_t size;
    std::size_t released;
  };
  const Case cases[] = {
      {payload, 0},                                // no chunk at all
      {payload + 15, 0},                           // shorter than a tag
      {payload + kSealedChunk - 1, 0},             // first chunk cut
      {payload + kSealedChunk, kChunk},            // the final chunk is missing
      {payload + kSealedChunk + 16, kChunk},       // final chunk cut to a tag
      {file.size() - 1, kChunk},                   // final chunk short by a byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    for (std::size_t piece : {kWhole, std::size_t{8192}}) {
      const Outcome outcome = decrypt(identity, std::string_view(file).substr(0, c.size), piece);
      EXPECT_EQ(outcome.failure, DecryptErrorKind::Payload) << outcome.message;
      EXPECT_EQ(outcome.plaintext.size(), c.released);
      EXPECT_TRUE(std::string_view(plaintext).starts_with(outcome.plaintext));
    }
  }
}

TEST(AgeDecryptor, RefusesDataAfterTheFinalChunk) {
  const X25519Identity identity = new_identity();
  // A short final chunk, and a full one (whose plaintext is authentic and released).
  for (std::size_t size : {std::size_t{100}, kChunk}) {
    const std::string plaintext = sample_bytes(size, 5);
    const std::string file = encrypt(identity.recipient(), plaintext);
    for (std::size_t extra : {std::size_t{1}, std::size_t{16}, kSealedChunk}) {
      SCOPED_TRACE(std::to_string(size) + " + " + std::to_string(extra));
      const Outcome outcome = decrypt(identity, file + std::string(extra, '\0'), 8192);
      EXPECT_EQ(outcome.failure, DecryptErrorKind::Payload) << outcome.message;
      EXPECT_TRUE(outcome.plaintext.empty() || outcome.plaintext == plaintext);
    }
  }
  // Bytes written after a successful finish.
  const std::string file = encrypt(identity.recipient(), "done");
  Decryptor decryptor(identity);
  std::string out;
  ASSERT_TRUE(decryptor.write(file, out));
  ASSERT_TRUE(decryptor.finish(out));
  auto late = decryptor.write("x", out);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, DecryptErrorKind::Payload);
}

// Replaces the decoded bytes of one header line's Base64 field with `change` applied.
std::string edit_header_field(const std::string& file, std::size_t line, std::size_t column,
                              void (*change)(std::string&)) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < line; ++i) start = file.find('\n', start) + 1;
  const std::size_t end = file.find('\n', start);
  std::string bytes = decode_standard_base64(file.substr(start + column, end - start - column));
  change(bytes);
  return file.substr(0, start + column) + standard_base64(bytes) + file.substr(end);
}

TEST(AgeDecryptor, ClassifiesDamage) {
  const X25519Identity identity = new_identity();
  const std::string plaintext = sample_bytes(kChunk + 100, 6);
  const std::string file = encrypt(identity.recipient(), plaintext);
  const std::size_t payload = header_size(file) + 16;
  auto flip_first = [](std::string& bytes) { bytes[0] = static_cast<char>(bytes[0] ^ 1); };
  auto flip_at = [&](std::size_t offset) {
    std::string damaged = file;
    damaged[offset] = static_cast<char>(damaged[offset] ^ 0x20);
    return damaged;
  };
  struct Case {
    const char* name;
    std::string file;
    DecryptErrorKind kind;
    std::size_t released;
  };
  const Case cases[] = {
      {"version line", flip_at(0), DecryptErrorKind::Header, 0},
      {"share", edit_header_field(file, 1, 10, flip_first), DecryptErrorKind::NoMatch, 0},
      {"wrapped file key", edit_header_field(file, 2, 0, flip_first), DecryptErrorKind::NoMatch, 0},
      {"header MAC", edit_header_field(file, 3, 4, flip_first), DecryptErrorKind::HeaderMac, 0},
      {"payload nonce", flip_at(payload - 1), DecryptErrorKind::Payload, 0},
      {"first chunk", flip_at(payload + 5), DecryptErrorKind::Payload, 0},
      {"first chunk's tag", flip_at(payload + kSealedChunk - 1), DecryptErrorKind::Payload, 0},
      {"final chunk", flip_at(file.size() - 20), DecryptErrorKind::Payload, kChunk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = decrypt(identity, c.file, 8192);
    EXPECT_EQ(class_name(outcome.failure), class_name(c.kind)) << outcome.message;
    EXPECT_EQ(outcome.plaintext.size(), c.released);
    EXPECT_TRUE(std::string_view(plaintext).starts_with(outcome.plaintext));
  }
}

TEST(AgeDecryptor, FailsEarlyAndStaysFailed) {
  const X25519Identity identity = new_identity();
  Decryptor decryptor(identity);
  std::string out;
  // A foreign file fails at its first byte, without waiting for a line end.
  auto first = decryptor.write("PK\x03\x04", out);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, DecryptErrorKind::Header);
  auto second = decryptor.write(encrypt(identity.recipient(), "fine"), out);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), first.error());
  auto finished = decryptor.finish(out);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), first.error());
  EXPECT_EQ(out, "");
}

TEST(AgeDecryptor, BoundsAHeaderThatNeverEnds) {
  const X25519Identity identity = new_identity();
  Decryptor decryptor(identity);
  std::string out;
  ASSERT_TRUE(decryptor.write("age-encryption.org/v1\n-> grease ", out));
  const std::string filler(64 * 1024, 'a');
  bool failed = false;
  // 1 MiB of one argument without a line end must be refused within 17 pieces.
  for (int i = 0; i < 17 && !failed; ++i) {
    auto step = decryptor.write(filler, out);
    if (!step) {
      failed = true;
      EXPECT_EQ(step.error().kind, DecryptErrorKind::Header);
    }
  }
  EXPECT_TRUE(failed);
}

TEST(AgeDecryptor, SkipsUnknownStanzasAroundItsOwn) {
  // An unknown stanza with a body of exactly one full line needs an empty last line;
  // it and one with arguments are skipped, the X25519 stanza still opens. The MAC is
  // then wrong, which shows the stanzas were parsed and the file key found.
  const X25519Identity identity = new_identity();
  const std::string file = encrypt(identity.recipient(), "x");
  const std::size_t stanza = file.find("-> X25519 ");
  const std::string extra = "-> grease a! ~b\n" + std::string(64, 'A') + "\n\n-> other\n\n";
  const Outcome outcome = decrypt(identity, file.substr(0, stanza) + extra + file.substr(stanza));
  EXPECT_EQ(outcome.failure, DecryptErrorKind::HeaderMac) << outcome.message;
}

}  // namespace
}  // namespace tavren::age::test
