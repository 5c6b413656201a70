#include "lib/chunker.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tavren {
namespace {

std::string to_utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// n characters of 1 to 4 bytes, none a sentence end or white space; neighbouring
// positions differ, so a slice taken at the wrong place does not compare equal.
std::u32string filler(std::size_t n) {
  static const char32_t alphabet[] = {U'a', U'b', U'é', U'中', U'文', U'😀', U'z', U'ß', U'k', U'𝄞', U'7'};
  std::u32string text;
  for (std::size_t i = 0; i < n; ++i) text += alphabet[i % std::size(alphabet)];
  return text;
}

std::u32string with_at(std::u32string text, std::size_t index, char32_t c) {
  text[index] = c;
  return text;
}

std::u32string repeated(std::size_t n, char32_t c) { return std::u32string(n, c); }

struct Span {
  std::size_t start;
  std::size_t end;
};

struct Case {
  std::string name;
  std::u32string text;
  std::size_t size;
  std::size_t overlap;
  std::vector<Span> chunks;  // character positions in `text`
};

void expect_chunks(const Case& c) {
  SCOPED_TRACE(c.name);
  std::vector<std::string> expected;
  for (const auto& span : c.chunks) {
    expected.push_back(to_utf8(c.text.substr(span.start, span.end - span.start)));
  }
  const auto got = chunk_text(to_utf8(c.text), c.size, c.overlap);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("chunk " + std::to_string(i));
    EXPECT_EQ(got[i], expected[i]);
  }
}

TEST(ChunkText, NothingToChunk) {
  const std::vector<Case> cases = {
      {"size 0", U"hello world.", 0, 90, {}},
      {"size 0 long text", filler(2000), 0, 0, {}},
      {"empty", U"", 600, 90, {}},
      {"spaces", U"     ", 600, 90, {}},
      {"tabs and line breaks", U"\t\n\r\n\v\f \t", 600, 90, {}},
      {"ideographic space", U"\u3000\u3000\u3000", 600, 90, {}},
      {"every White_Space character",
       U"\u0009\u000A\u000B\u000C\u000D\u0020\u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004"
       U"\u2005\u2006\u2007\u2008\u2009\u200A\u2028\u2029\u202F\u205F\u3000",
       600, 90, {}},
      {"long blank text", repeated(5000, U' '), 600, 90, {}},
  };
  for (const auto& c : cases) expect_chunks(c);
}

TEST(ChunkText, ShortTextIsOneUntrimmedChunk) {
  const std::vector<Case> cases = {
      {"spaces around", U"  abc  ", 600, 90, {{0, 7}}},
      {"single character", U"x", 600, 90, {{0, 1}}},
      // Invisible, but not White_Space: the text is not blank.
      {"zero width space", U"\u200B", 600, 90, {{0, 1}}},
      {"byte order mark among spaces", U"  \uFEFF  ", 600, 90, {{0, 5}}},
      {"exactly size", filler(600), 600, 90, {{0, 600}}},
      {"sentence ends inside", with_at(with_at(filler(600), 400, U'.'), 10, U'\n'), 600, 90, {{0, 600}}},
  };
  for (const auto& c : cases) expect_chunks(c);
}

TEST(ChunkText, CutsOfTheDefaultSize) {
  const std::vector<Case> cases = {
      {"601 characters, no sentence end", filler(601), 600, 90, {{0, 600}, {510, 601}}},
      {"ideographic full stop at 450", with_at(filler(1000), 450, U'。'), 600, 90,
       {{0, 451}, {361, 961}, {871, 1000}}},
      {"full stop at 359 is too early", with_at(filler(1000), 359, U'.'), 600, 90,
       {{0, 600}, {510, 1000}}},
      {"full stop at 360 is the earliest cut", with_at(filler(1000), 360, U'.'), 600, 90,
       {{0, 361}, {271, 871}, {781, 1000}}},
      {"full stop at 599 is the window's last character", with_at(filler(1000), 599, U'.'), 600,
       90, {{0, 600}, {510, 1000}}},
      {"full stop at 600 is outside the first window", with_at(filler(1000), 600, U'.'), 600, 90,
       {{0, 600}, {510, 1000}}},
      {"the latest sentence end wins", with_at(with_at(filler(1000), 400, U'!'), 500, U'?'), 600,
       90, {{0, 501}, {411, 1000}}},
      {"700 Chinese characters", std::u32string(700, U'汉'), 600, 90, {{0, 600}, {510, 700}}},
  };
  for (const auto& c : cases) expect_chunks(c);
}

TEST(ChunkText, OnlyTheSevenSentenceEnds) {
  struct EndCase {
    const char* name;
    char32_t c;
    bool ends;
  };
  const EndCase cases[] = {
      {"line feed", U'\n', true},
      {"exclamation mark", U'!', true},
      {"full stop", U'.', true},
      {"question mark", U'?', true},
      {"ideographic full stop", U'\u3002', true},
      {"full-width exclamation mark", U'\uFF01', true},
      {"full-width question mark", U'\uFF1F', true},
      {"carriage return", U'\r', false},
      {"semicolon", U';', false},
      {"full-width semicolon", U'\uFF1B', false},
      {"full-width comma", U'\uFF0C', false},
      {"ellipsis", U'\u2026', false},
      {"colon", U':', false},
      {"full-width colon", U'\uFF1A', false},
      {"full-width full stop", U'\uFF0E', false},
      {"next line", U'\u0085', false},
      {"line separator", U'\u2028', false},
  };
  for (const auto& e : cases) {
    Case c{e.name, with_at(filler(1000), 450, e.c), 600, 90, {}};
    if (e.ends) {
      c.chunks = {{0, 451}, {361, 961}, {871, 1000}};
    } else {
      c.chunks = {{0, 600}, {510, 1000}};
    }
    expect_chunks(c);
  }
}

TEST(ChunkText, BlankWindowsAreDroppedButTheWalkGoesOn) {
  // Characters 300..1499 are white space: the window 510..1110 is blank.
  std::u32string middle = filler(2000);
  for (std::size_t i = 300; i < 1500; ++i) middle[i] = i % 2 == 0 ? U' ' : U'\u3000';
  // Only the first window holds anything.
  std::u32string tail = filler(100) + repeated(1000, U' ');
  const std::vector<Case> cases = {
      {"blank window in the middle", middle, 600, 90, {{0, 600}, {1020, 1620}, {1530, 2000}}},
      {"blank windows at the end", tail, 600, 90, {{0, 600}}},
      {"blank window of line feeds",
       filler(300) + repeated(1000, U'\n') + filler(300), 600, 90,
       {{0, 600}, {1020, 1600}}},
  };
  for (const auto& c : cases) expect_chunks(c);
}

TEST(ChunkText, OverlapAndSmallSizes) {
  constexpr auto kMax = std::numeric_limits<std::size_t>::max();
  const std::vector<Case> cases = {
      {"no overlap", filler(25), 10, 0, {{0, 10}, {10, 20}, {20, 25}}},
      // An overlap as long as the chunk still moves one character on.
      {"overlap beyond the size", filler(13), 10, 50, {{0, 10}, {1, 11}, {2, 12}, {3, 13}}},
      {"size 1", U"ab c", 1, 0, {{0, 1}, {1, 2}, {3, 4}}},
      {"size 1 with overlap", U"abc", 1, 1, {{0, 1}, {1, 2}, {2, 3}}},
      // Size 5: the cut may fall after offsets 3 and 4 of the window, not 2.
      {"size 5 end at offset 3", with_at(filler(12), 3, U'.'), 5, 1, {{0, 4}, {3, 8}, {7, 12}}},
      {"size 5 end at offset 2", with_at(filler(12), 2, U'.'), 5, 1, {{0, 5}, {4, 9}, {8, 12}}},
      {"largest size", filler(50), kMax, kMax, {{0, 50}}},
      {"half the largest size", filler(50), kMax / 2, 3, {{0, 50}}},
  };
  for (const auto& c : cases) expect_chunks(c);
}

// Every chunk is the slice of the text at the position the walk implies, and the
// chunks cover the text with the stated overlap and cut rules.
TEST(ChunkText, InvariantsOverGeneratedTexts) {
  const std::u32string pool_letters = U"abcxyzé中文字😀𝄞ß0";
  const std::u32string pool_ends = U"\n!.?。！？";
  const std::u32string pool_other = U" \u3000\r;；，…:";
  std::mt19937 rng(4242);
  std::uniform_int_distribution<int> kind(0, 99);

  struct Params {
    std::size_t size;
    std::size_t overlap;
  };
  const Params params[] = {{600, 90}, {50, 10}, {20, 0}, {12, 30}, {7, 3}};

  for (int round = 0; round < 12; ++round) {
    const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 4000)(rng);
    std::u32string text;
    for (std::size_t i = 0; i < n; ++i) {
      const int k = kind(rng);
      const std::u32string& pool = k < 2 ? pool_ends : k < 6 ? pool_other : pool_letters;
      text += pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)];
    }
    text[0] = U'a';  // never blank

    for (const auto& p : params) {
      SCOPED_TRACE("round " + std::to_string(round) + " n " + std::to_string(n) + " size " +
                   std::to_string(p.size) + " overlap " + std::to_string(p.overlap));
      const auto chunks = chunk_text(to_utf8(text), p.size, p.overlap);
      ASSERT_FALSE(chunks.empty());
      const std::size_t min_cut = 3 * p.size / 5;
      std::size_t start = 0;
      for (std::size_t k = 0; k < chunks.size(); ++k) {
        SCOPED_TRACE("chunk " + std::to_string(k));
        // Find the chunk's length: the slice at `start` that encodes to it.
        std::size_t len = 0;
        std::string encoded;
        while (encoded.size() < chunks[k].size() && start + len < n) {
          encoded += to_utf8(text.substr(start + len, 1));
          ++len;
        }
        ASSERT_EQ(encoded, chunks[k]);
        ASSERT_GE(len, 1U);
        ASSERT_LE(len, p.size);
        const std::size_t end = start + len;
        if (k + 1 == chunks.size()) {
          EXPECT_EQ(end, n);
          break;
        }
        // A cut before the hard limit follows a sentence end in the window's last two
        // fifths, and is the latest such one.
        if (len < p.size) {
          EXPECT_GT(len, min_cut);
          EXPECT_NE(pool_ends.find(text[end - 1]), std::u32string::npos);
        }
        for (std::size_t e = end + 1; e <= start + p.size && e <= n; ++e) {
          EXPECT_EQ(pool_ends.find(text[e - 1]), std::u32string::npos) << "later end at " << e - 1;
        }
        const std::size_t shared = std::min(p.overlap, len - 1);
        start = end - shared;
      }
    }
  }
}

}  // namespace
}  // namespace tavren
