// The Unigram model: the split of a piece of text into vocabulary pieces whose scores (log
// probabilities) add up highest, found by a Viterbi pass over character boundaries.
//
// As in the tokenizers library: scores are doubles; at each boundary the candidates are
// taken in order of length and a later one replaces an earlier only with a strictly higher
// total; a character that starts no one-character piece may also be crossed as unknown, at
// the lowest score of the vocabulary less 10; and adjacent unknown stretches of the best
// path are fused into one token, looked up again as a whole; failing that, with byte
// fallback, it becomes the "<0xXX>" pieces of its bytes if the vocabulary has all of them.
#include <algorithm>
#include <cstdio>
#include <limits>

#include "service/tokenizer_internal.hpp"

namespace tavren::tokenizer_detail {
namespace {

constexpr double kUnknownPenalty = 10.0;

}  // namespace

Result<Unigram> Unigram::create(std::vector<Piece> pieces, std::int64_t unk_id,
                                bool byte_fallback) {
  if (pieces.empty()) return fail("the vocabulary is empty");
  if (pieces.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return fail("the vocabulary is too large");
  }
  if (unk_id < 0 || static_cast<std::size_t>(unk_id) >= pieces.size()) {
    return fail("unk_id " + std::to_string(unk_id) + " is not a vocabulary index");
  }
  Unigram model;
  double min_score = std::numeric_limits<double>::infinity();
  std::vector<std::pair<std::string_view, std::int32_t>> entries;
  entries.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].text.empty()) return fail("vocabulary entry " + std::to_string(i) + " is empty");
    entries.emplace_back(pieces[i].text, static_cast<std::int32_t>(i));
    if (pieces[i].score < min_score) min_score = pieces[i].score;
  }
  model.trie_ = ByteTrie::build(entries);
  model.pieces_ = std::move(pieces);
  model.unk_id_ = unk_id;
  model.unk_score_ = min_score - kUnknownPenalty;
  model.byte_fallback_ = byte_fallback;
  for (int byte = 0; byte < 256; ++byte) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", byte);
    auto id = model.trie_.find(name);
    model.byte_ids_[static_cast<std::size_t>(byte)] = id ? *id : -1;
  }
  return model;
}

std::optional<std::int64_t> Unigram::id_of(std::string_view text) const {
  auto id = trie_.find(text);
  if (!id) return std::nullopt;
  return *id;
}

void Unigram::encode(std::string_view text, std::vector<std::int64_t>& out,
                     Scratch& best) const {
  if (text.empty()) return;
  best.assign(text.size() + 1, Best{});
  best[0].reached = true;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t char_length =
        std::min(utf8_sequence_length(static_cast<unsigned char>(text[start])), text.size() - start);
    const double base = best[start].score;
    bool covered = false;
    auto offer = [&](std::size_t end, std::int64_t id, double score) {
      Best& target = best[end];
      const double total = score + base;
      if (!target.reached || total > target.score) {
        target = {total, id, start, true};
      }
    };
    trie_.prefixes(text.substr(start), [&](std::size_t length, std::int32_t id) {
      offer(start + length, id, pieces_[static_cast<std::size_t>(id)].score);
      if (length == char_length) covered = true;
    });
    if (!covered) offer(start + char_length, unk_id_, unk_score_);
    start += char_length;
  }

  // Walk back from the end; every boundary was reached, at worst through unknowns.
  const std::size_t first = out.size();
  std::size_t end = text.size();
  std::size_t unknown_end = 0;  // end of the unknown stretch being fused, if any
  bool in_unknown = false;
  // Ids go out in reverse here, so the bytes of a fallback do too.
  auto flush_unknown = [&](std::size_t unknown_start) {
    const std::string_view stretch = text.substr(unknown_start, unknown_end - unknown_start);
    in_unknown = false;
    if (auto id = id_of(stretch)) {
      out.push_back(*id);
      return;
    }
    if (byte_fallback_ &&
        std::all_of(stretch.begin(), stretch.end(), [&](char c) {
          return byte_ids_[static_cast<unsigned char>(c)] >= 0;
        })) {
      for (auto c = stretch.rbegin(); c != stretch.rend(); ++c) {
        out.push_back(byte_ids_[static_cast<unsigned char>(*c)]);
      }
      return;
    }
    out.push_back(unk_id_);
  };
  while (end > 0) {
    const Best& node = best[end];
    if (node.id == unk_id_) {
      if (!in_unknown) {
        in_unknown = true;
        unknown_end = end;
      }
    } else {
      if (in_unknown) flush_unknown(end);
      out.push_back(node.id);
    }
    end = node.start;
  }
  if (in_unknown) flush_unknown(0);
  std::reverse(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
}

}  // namespace tavren::tokenizer_detail
