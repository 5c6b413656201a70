// The byte trie: nodes in breadth-first order, each node's edges contiguous and sorted, so
// that building from sorted keys needs no pointers and a lookup is a short scan or a binary
// search. The root's edges also sit in a direct table, as nearly every walk starts there.
#include <algorithm>
#include <deque>
#include <numeric>

#include "service/tokenizer_internal.hpp"

namespace tavren::tokenizer_detail {

ByteTrie::ByteTrie() : nodes_(1) {}

ByteTrie ByteTrie::build(const std::vector<std::pair<std::string_view, std::int32_t>>& entries) {
  std::vector<std::uint32_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0u);
  // Stable, so that of equal keys the last entry comes last and wins below.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return entries[a].first < entries[b].first;
  });

  ByteTrie trie;
  struct Span {
    std::uint32_t node;
    std::size_t begin;
    std::size_t end;
    std::size_t depth;
  };
  std::deque<Span> pending;
  pending.push_back({0, 0, order.size(), 0});
  while (!pending.empty()) {
    Span span = pending.front();
    pending.pop_front();
    std::size_t i = span.begin;
    // Keys ending here sort first among those sharing this prefix.
    while (i < span.end && entries[order[i]].first.size() == span.depth) {
      trie.nodes_[span.node].value = entries[order[i]].second;
      ++i;
    }
    trie.nodes_[span.node].first_edge = static_cast<std::uint32_t>(trie.labels_.size());
    while (i < span.end) {
      const auto label = static_cast<std::uint8_t>(entries[order[i]].first[span.depth]);
      std::size_t group_end = i + 1;
      while (group_end < span.end &&
             static_cast<std::uint8_t>(entries[order[group_end]].first[span.depth]) == label) {
        ++group_end;
      }
      auto child = static_cast<std::uint32_t>(trie.nodes_.size());
      trie.nodes_.emplace_back();
      trie.labels_.push_back(label);
      trie.targets_.push_back(child);
      ++trie.nodes_[span.node].edge_count;
      if (span.node == 0) trie.root_[label] = child;
      pending.push_back({child, i, group_end, span.depth + 1});
      i = group_end;
    }
  }
  return trie;
}

std::uint32_t ByteTrie::child(std::uint32_t node, std::uint8_t byte) const {
  if (node == 0) return root_[byte];
  const Node& n = nodes_[node];
  const std::uint8_t* begin = labels_.data() + n.first_edge;
  const std::uint8_t* end = begin + n.edge_count;
  const std::uint8_t* found;
  if (n.edge_count <= 8) {
    found = std::find(begin, end, byte);
  } else {
    found = std::lower_bound(begin, end, byte);
    if (found != end && *found != byte) found = end;
  }
  return found == end ? kNone : targets_[n.first_edge + (found - begin)];
}

std::optional<std::int32_t> ByteTrie::find(std::string_view key) const {
  std::uint32_t node = 0;
  for (char c : key) {
    node = child(node, static_cast<std::uint8_t>(c));
    if (node == kNone) return std::nullopt;
  }
  if (nodes_[node].value < 0) return std::nullopt;
  return nodes_[node].value;
}

std::optional<std::pair<std::size_t, std::int32_t>> ByteTrie::longest_prefix(
    std::string_view text) const {
  std::optional<std::pair<std::size_t, std::int32_t>> longest;
  prefixes(text, [&](std::size_t length, std::int32_t value) { longest.emplace(length, value); });
  return longest;
}

}  // namespace tavren::tokenizer_detail
