// The pre-tokenizers, as the reference library applies them: each finds the matches of its
// pattern in a piece (with the stretches between them as non-matches), a split behaviour
// decides which ranges become pieces and which go, and empty pieces are dropped.
#include <algorithm>

#include "lib/text.hpp"
#include "service/tokenizer_internal.hpp"

namespace tavren::tokenizer_detail {
namespace {

struct Range {
  std::size_t start;
  std::size_t end;
  bool match;  // after a behaviour is applied: whether the range goes
};
using Ranges = std::vector<Range>;

// Gaps and matches in order; an empty text is one empty gap.
void with_gaps(const std::vector<std::pair<std::size_t, std::size_t>>& found, std::size_t size,
               Ranges& out) {
  if (size == 0) {
    out.push_back({0, 0, false});
    return;
  }
  std::size_t previous = 0;
  for (auto [start, end] : found) {
    if (previous != start) out.push_back({previous, start, false});
    out.push_back({start, end, true});
    previous = end;
  }
  if (previous != size) out.push_back({previous, size, false});
}

void regex_matches(const Regex& regex, std::string_view text, Ranges& out) {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  regex.find_all(text, found);
  with_gaps(found, text.size(), out);
}

void literal_matches(std::string_view literal, std::string_view text, Ranges& out) {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  for (std::size_t at = 0; (at = text.find(literal, at)) != std::string_view::npos; at += literal.size()) {
    found.emplace_back(at, at + literal.size());
  }
  with_gaps(found, text.size(), out);
}

// Every character that `test` takes is a match of its own.
template <class Test>
void char_matches(std::string_view text, Test test, Ranges& out) {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = std::min(utf8_sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
    if (test(decode_char(text, i, n))) found.emplace_back(i, i + n);
    i += n;
  }
  with_gaps(found, text.size(), out);
}

void invert(Ranges& ranges) {
  for (Range& r : ranges) r.match = !r.match;
}

// The ranges from `first` to `last`, each joined to the piece before it in that order
// when `joins(match, previous_match)`; the pieces made are all kept.
template <class It, class Joins>
Ranges join_ranges(It first, It last, Joins joins) {
  Ranges out;
  bool previous = false;
  for (; first != last; ++first) {
    if (joins(first->match, previous) && !out.empty()) {
      out.back().start = std::min(out.back().start, first->start);
      out.back().end = std::max(out.back().end, first->end);
    } else {
      out.push_back({first->start, first->end, false});
    }
    previous = first->match;
  }
  return out;
}

// Marks the ranges that go (`match` true) and merges delimiters into their neighbours.
Ranges apply_behavior(const Ranges& ranges, SplitBehavior behavior) {
  const auto same_kind = [](bool match, bool previous) { return match == previous; };
  const auto delimiter = [](bool match, bool previous) { return match && !previous; };
  switch (behavior) {
    case SplitBehavior::kRemoved:
      return ranges;
    case SplitBehavior::kIsolated: {
      Ranges out;
      for (const Range& r : ranges) out.push_back({r.start, r.end, false});
      return out;
    }
    case SplitBehavior::kContiguous:
      return join_ranges(ranges.begin(), ranges.end(), same_kind);
    case SplitBehavior::kMergedWithPrevious:
      return join_ranges(ranges.begin(), ranges.end(), delimiter);
    case SplitBehavior::kMergedWithNext: {
      Ranges out = join_ranges(ranges.rbegin(), ranges.rend(), delimiter);
      std::reverse(out.begin(), out.end());
      return out;
    }
  }
  return {};
}

void split(const Normalized& piece, const Ranges& ranges, SplitBehavior behavior,
           std::vector<Normalized>& out) {
  for (const Range& r : apply_behavior(ranges, behavior)) {
    if (!r.match && r.end > r.start) out.push_back(piece.slice(r.start, r.end));
  }
}

// Runs of word characters (as regular expressions' Unicode \w) and runs of what is neither
// a word character nor white space, each a piece; white space goes. The library's own
// classification: an expression engine's \w differs from it (Oniguruma's takes no joiner).
void word_runs(const Normalized& piece, std::vector<Normalized>& out) {
  enum class Kind { kWord, kSpace, kOther };
  const std::string_view text = piece.text;
  std::size_t run_start = 0;
  Kind run = Kind::kSpace;
  auto close = [&](std::size_t end) {
    if (run != Kind::kSpace && end > run_start) out.push_back(piece.slice(run_start, end));
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = std::min(utf8_sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
    const std::string_view c = text.substr(i, n);
    const Kind kind = starts_with_word_char(c)                       ? Kind::kWord
                      : is_unicode_whitespace(decode_char(text, i, n)) ? Kind::kSpace
                                                                       : Kind::kOther;
    if (i == 0 || kind != run) {
      close(i);
      run = kind;
      run_start = i;
    }
    i += n;
  }
  close(text.size());
}

// Spaces become the replacement, which is prepended by the scheme unless the piece starts
// with it; with `split`, each one starts a new piece.
void metaspace(const PreTokenizer& p, Normalized& piece, std::vector<Normalized>& out) {
  Normalized replaced;
  replaced.base = piece.base;
  replaced.text.reserve(piece.text.size() + 8);
  replaced.origin.reserve(piece.text.size() + 8);
  for (std::size_t i = 0; i < piece.text.size(); ++i) {
    if (piece.text[i] == ' ') {
      replaced.text += p.replacement;
      replaced.origin.insert(replaced.origin.end(), p.replacement.size(), piece.origin[i]);
    } else {
      replaced.text += piece.text[i];
      replaced.origin.push_back(piece.origin[i]);
    }
  }
  const bool prepend = p.prepend == PrependScheme::kAlways ||
                       (p.prepend == PrependScheme::kFirst && replaced.base == 0);
  if (prepend && !replaced.text.empty() && !replaced.text.starts_with(p.replacement)) {
    replaced.text.insert(0, p.replacement);
    replaced.origin.insert(replaced.origin.begin(), p.replacement.size(), replaced.origin.front());
  }
  if (!p.split) {
    if (!replaced.text.empty()) out.push_back(std::move(replaced));
    return;
  }
  Ranges ranges;
  literal_matches(p.replacement, replaced.text, ranges);
  split(replaced, ranges, SplitBehavior::kMergedWithNext, out);
}

void pre_tokenize_one(const PreTokenizer& p, Normalized& piece, std::vector<Normalized>& out) {
  Ranges ranges;
  switch (p.kind) {
    case PreTokenizer::Kind::kMetaspace:
      metaspace(p, piece, out);
      return;
    case PreTokenizer::Kind::kWhitespaceSplit:
      char_matches(piece.text, is_unicode_whitespace, ranges);
      split(piece, ranges, SplitBehavior::kRemoved, out);
      return;
    case PreTokenizer::Kind::kWhitespace:
      word_runs(piece, out);
      return;
    case PreTokenizer::Kind::kSplit:
      if (p.regex) {
        regex_matches(*p.regex, piece.text, ranges);
      } else {
        literal_matches(p.literal, piece.text, ranges);
      }
      if (p.invert) invert(ranges);
      split(piece, ranges, p.behavior, out);
      return;
    case PreTokenizer::Kind::kPunctuation:
      char_matches(piece.text, is_punctuation, ranges);
      split(piece, ranges, p.behavior, out);
      return;
    case PreTokenizer::Kind::kDigits:
      char_matches(piece.text, is_numeric, ranges);
      split(piece, ranges,
            p.individual_digits ? SplitBehavior::kIsolated : SplitBehavior::kContiguous, out);
      return;
  }
}

}  // namespace

void pre_tokenize(const std::vector<PreTokenizer>& pre_tokenizers, std::vector<Normalized>& pieces) {
  std::vector<Normalized> next;
  for (const PreTokenizer& p : pre_tokenizers) {
    next.clear();
    for (Normalized& piece : pieces) pre_tokenize_one(p, piece, next);
    pieces.swap(next);
  }
}

}  // namespace tavren::tokenizer_detail
