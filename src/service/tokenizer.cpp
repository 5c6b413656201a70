// Reading tokenizer.json and the encoding pipeline over its parts (see tokenizer.hpp).
//
// The file is one JSON object:
//   "added_tokens"    [{id, content, single_word, lstrip, rstrip, normalized, special}]
//   "normalizer"      null, {"type": "Precompiled", "precompiled_charsmap": Base64}, or a
//                     {"type": "Sequence", "normalizers": [...]} holding at most that one
//   "pre_tokenizer"   {"type": "Metaspace", "replacement", "prepend_scheme" ("always",
//                     "first", "never") or the older "add_prefix_space", "split"}
//   "model"           {"type": "Unigram", "unk_id", "vocab": [[piece, score], ...],
//                     "byte_fallback": false}
//   "post_processor"  {"type": "TemplateProcessing", "single": [{"SpecialToken": {id,
//                     type_id}} | {"Sequence": {"id": "A", type_id}}], "pair", "special_tokens":
//                     {name: {id, ids, tokens}}}
//   "version", "truncation", "padding", "decoder": not read.
#include "service/tokenizer.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/text.hpp"
#include "service/tokenizer_internal.hpp"

namespace tavren {

namespace tokenizer_detail {

void Definition::normalize(std::string_view text, std::string& out) const {
  if (charsmap) {
    charsmap->normalize(text, out);
  } else {
    out.append(text);
  }
}

}  // namespace tokenizer_detail

namespace {

using Json = nlohmann::json;
using tokenizer_detail::AddedToken;
using tokenizer_detail::AddedTokenSet;
using tokenizer_detail::ByteTrie;
using tokenizer_detail::Charsmap;
using tokenizer_detail::Definition;
using tokenizer_detail::PrependScheme;
using tokenizer_detail::Unigram;

// --- reading -----------------------------------------------------------------------------

// Built piecewise: GCC 12 misreads `"\"" + std::string(...)` as an overlapping copy.
std::string in_quotes(std::string_view text) {
  std::string out(1, '"');
  out += text;
  out += '"';
  return out;
}

Error at(std::string_view where, std::string_view what) {
  return Error(std::string(where) + ": " + std::string(what));
}

// Keys outside `known` could change what the component does, so they are refused.
Result<void> only_keys(const Json& object, std::string_view where,
                       std::initializer_list<std::string_view> known) {
  for (const auto& [key, value] : object.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      return at(where, "unsupported key " + in_quotes(key));
    }
  }
  return {};
}

Result<const Json*> object_at(const Json& parent, std::string_view key, std::string_view where) {
  auto found = parent.find(key);
  if (found == parent.end()) return at(where, "missing " + in_quotes(key));
  if (!found->is_object()) return at(where, in_quotes(key) + " is not an object");
  return &*found;
}

Result<std::string_view> string_at(const Json& parent, std::string_view key,
                                   std::string_view where) {
  auto found = parent.find(key);
  if (found == parent.end()) return at(where, "missing " + in_quotes(key));
  if (!found->is_string()) return at(where, in_quotes(key) + " is not a string");
  return std::string_view(found->get_ref<const std::string&>());
}

// A boolean member; absent gives `fallback`.
Result<bool> bool_at(const Json& parent, std::string_view key, std::string_view where,
                     bool fallback) {
  auto found = parent.find(key);
  if (found == parent.end()) return fallback;
  if (!found->is_boolean()) return at(where, in_quotes(key) + " is not true or false");
  return found->get<bool>();
}

// A required boolean member.
Result<bool> flag_at(const Json& parent, std::string_view key, std::string_view where) {
  if (!parent.contains(key)) return at(where, "missing " + in_quotes(key));
  return bool_at(parent, key, where, false);
}

// Ids index the model's embedding table; anything past int32 is no id of a real file.
Result<std::int64_t> index_of(const Json& value, std::string_view where, std::string_view what) {
  if (!value.is_number_unsigned() ||
      value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return at(where, std::string(what) + " is not a token id");
  }
  return static_cast<std::int64_t>(value.get<std::uint64_t>());
}

Result<std::string_view> type_of(const Json& component, std::string_view where) {
  if (!component.is_object()) return at(where, "not an object");
  return string_at(component, "type", where);
}

Result<void> read_normalizer(const Json& normalizer, std::string_view where,
                             std::optional<Charsmap>& out) {
  TAVREN_TRY_ASSIGN(std::string_view type, type_of(normalizer, where));
  if (type == "Sequence") {
    TAVREN_TRY(only_keys(normalizer, where, {"type", "normalizers"}));
    auto list = normalizer.find("normalizers");
    if (list == normalizer.end() || !list->is_array()) {
      return at(where, "\"normalizers\" is not a list");
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
      std::string inner = std::string(where) + ".normalizers[" + std::to_string(i) + "]";
      TAVREN_TRY(read_normalizer((*list)[i], inner, out));
    }
    return {};
  }
  if (type == "Precompiled") {
    TAVREN_TRY(only_keys(normalizer, where, {"type", "precompiled_charsmap"}));
    TAVREN_TRY_ASSIGN(std::string_view text, string_at(normalizer, "precompiled_charsmap", where));
    if (out) return at(where, "a second Precompiled normalizer is not supported");
    auto map = Charsmap::from_base64(text);
    if (!map) return at(where, map.error().message);
    out = std::move(map).value();
    return {};
  }
  return at(where, "unsupported type " + in_quotes(type));
}

Result<void> read_pre_tokenizer(const Json& pre, Definition& d) {
  constexpr std::string_view where = "pre_tokenizer";
  if (pre.is_null()) return at(where, "missing (only Metaspace is supported)");
  TAVREN_TRY_ASSIGN(std::string_view type, type_of(pre, where));
  if (type != "Metaspace") return at(where, "unsupported type " + in_quotes(type));
  TAVREN_TRY(only_keys(pre, where,
                       {"type", "replacement", "str_rep", "add_prefix_space", "prepend_scheme",
                        "split"}));
  TAVREN_TRY_ASSIGN(std::string_view replacement, string_at(pre, "replacement", where));
  if (replacement.empty() || !is_valid_utf8(replacement) || utf8_length(replacement) != 1) {
    return at(where, "\"replacement\" is not one character");
  }
  d.replacement = replacement;
  if (pre.contains("str_rep")) {
    TAVREN_TRY_ASSIGN(std::string_view str_rep, string_at(pre, "str_rep", where));
    if (str_rep != replacement) return at(where, "\"str_rep\" differs from \"replacement\"");
  }
  auto scheme = pre.find("prepend_scheme");
  auto legacy = pre.find("add_prefix_space");
  if (scheme != pre.end()) {
    TAVREN_TRY_ASSIGN(std::string_view name, string_at(pre, "prepend_scheme", where));
    if (name == "always") {
      d.prepend = PrependScheme::kAlways;
    } else if (name == "first") {
      d.prepend = PrependScheme::kFirst;
    } else if (name == "never") {
      d.prepend = PrependScheme::kNever;
    } else {
      return at(where, "unsupported prepend_scheme " + in_quotes(name));
    }
    if (legacy != pre.end()) {
      TAVREN_TRY_ASSIGN(bool add, bool_at(pre, "add_prefix_space", where, true));
      if (add != (d.prepend != PrependScheme::kNever)) {
        return at(where, "\"add_prefix_space\" contradicts \"prepend_scheme\"");
      }
    }
  } else {
    TAVREN_TRY_ASSIGN(bool add, bool_at(pre, "add_prefix_space", where, true));
    d.prepend = add ? PrependScheme::kAlways : PrependScheme::kNever;
  }
  TAVREN_TRY_ASSIGN(d.split, bool_at(pre, "split", where, true));
  return {};
}

Result<Unigram> read_model(const Json& model) {
  constexpr std::string_view where = "model";
  TAVREN_TRY_ASSIGN(std::string_view type, type_of(model, where));
  if (type != "Unigram") return at(where, "unsupported type " + in_quotes(type));
  TAVREN_TRY(only_keys(model, where, {"type", "unk_id", "vocab", "byte_fallback"}));
  TAVREN_TRY_ASSIGN(bool byte_fallback, bool_at(model, "byte_fallback", where, false));
  if (byte_fallback) return at(where, "byte_fallback is not supported");
  auto unk = model.find("unk_id");
  if (unk == model.end() || unk->is_null()) return at(where, "a model without unk_id is not supported");
  TAVREN_TRY_ASSIGN(std::int64_t unk_id, index_of(*unk, where, "unk_id"));
  auto vocab = model.find("vocab");
  if (vocab == model.end() || !vocab->is_array()) return at(where, "\"vocab\" is not a list");
  std::vector<Unigram::Piece> pieces;
  pieces.reserve(vocab->size());
  for (std::size_t i = 0; i < vocab->size(); ++i) {
    const Json& entry = (*vocab)[i];
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number()) {
      return at(where, "vocab[" + std::to_string(i) + "] is not [piece, score]");
    }
    pieces.push_back({entry[0].get<std::string>(), entry[1].get<double>()});
  }
  auto built = Unigram::create(std::move(pieces), unk_id);
  if (!built) return at(where, built.error().message);
  return built;
}

Result<void> read_added_tokens(const Json& root, Definition& d) {
  auto list = root.find("added_tokens");
  if (list == root.end()) return {};
  if (!list->is_array()) return fail("added_tokens: not a list");
  // As the library assigns them: a token that is a vocabulary piece has that piece's id, any
  // other the next id after the vocabulary and the added tokens before it.
  std::int64_t next_new_id = static_cast<std::int64_t>(d.model.size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    const std::string where = "added_tokens[" + std::to_string(i) + "]";
    const Json& entry = (*list)[i];
    if (!entry.is_object()) return at(where, "not an object");
    TAVREN_TRY(only_keys(entry, where,
                         {"id", "content", "single_word", "lstrip", "rstrip", "normalized",
                          "special"}));
    AddedToken token;
    TAVREN_TRY_ASSIGN(std::string_view content, string_at(entry, "content", where));
    if (content.empty()) return at(where, "\"content\" is empty");
    token.content = content;
    auto id = entry.find("id");
    if (id == entry.end()) return at(where, "missing \"id\"");
    TAVREN_TRY_ASSIGN(token.id, index_of(*id, where, "\"id\""));
    // The flags' defaults have changed between releases of the format: all must be given.
    TAVREN_TRY_ASSIGN(token.single_word, flag_at(entry, "single_word", where));
    TAVREN_TRY_ASSIGN(token.lstrip, flag_at(entry, "lstrip", where));
    TAVREN_TRY_ASSIGN(token.rstrip, flag_at(entry, "rstrip", where));
    TAVREN_TRY_ASSIGN(token.special, flag_at(entry, "special", where));
    TAVREN_TRY_ASSIGN(token.normalized, flag_at(entry, "normalized", where));
    for (const AddedToken& earlier : d.added) {
      if (earlier.content == token.content) return at(where, in_quotes(content) + " is listed twice");
    }
    std::int64_t expected = 0;
    if (auto piece = d.model.id_of(token.content)) {
      expected = *piece;
    } else {
      expected = next_new_id++;
    }
    if (token.id != expected) {
      return at(where, in_quotes(content) + " has id " + std::to_string(token.id) +
                           " where the vocabulary gives " + std::to_string(expected));
    }
    d.added.push_back(std::move(token));
  }
  return {};
}

// The tries over the added tokens' contents: raw, and as the normalizers leave them.
void index_added_tokens(Definition& d) {
  std::vector<std::string> normalized_contents(d.added.size());
  std::vector<std::pair<std::string_view, std::int32_t>> raw;
  std::vector<std::pair<std::string_view, std::int32_t>> normalized;
  for (std::size_t i = 0; i < d.added.size(); ++i) {
    const AddedToken& token = d.added[i];
    if (token.normalized) {
      d.normalize(token.content, normalized_contents[i]);
      // A token that normalizes to nothing can never be found.
      if (!normalized_contents[i].empty()) {
        normalized.emplace_back(normalized_contents[i], static_cast<std::int32_t>(i));
      }
    } else {
      raw.emplace_back(token.content, static_cast<std::int32_t>(i));
    }
  }
  d.raw_tokens = {ByteTrie::build(raw), raw.empty()};
  d.normalized_tokens = {ByteTrie::build(normalized), normalized.empty()};
}

Result<void> read_post_processor(const Json& post, Definition& d) {
  constexpr std::string_view where = "post_processor";
  if (post.is_null()) return at(where, "missing (only TemplateProcessing is supported)");
  TAVREN_TRY_ASSIGN(std::string_view type, type_of(post, where));
  if (type != "TemplateProcessing") return at(where, "unsupported type " + in_quotes(type));
  TAVREN_TRY(only_keys(post, where, {"type", "single", "pair", "special_tokens"}));
  TAVREN_TRY_ASSIGN(const Json* specials, object_at(post, "special_tokens", where));
  auto single = post.find("single");
  if (single == post.end() || !single->is_array()) return at(where, "\"single\" is not a list");
  bool seen_sequence = false;
  for (std::size_t i = 0; i < single->size(); ++i) {
    const std::string item_where = std::string(where) + ".single[" + std::to_string(i) + "]";
    const Json& item = (*single)[i];
    if (!item.is_object() || item.size() != 1) return at(item_where, "not a template piece");
    const std::string& kind = item.begin().key();
    const Json& body = item.begin().value();
    if (!body.is_object()) return at(item_where, "not a template piece");
    TAVREN_TRY(only_keys(body, item_where, {"id", "type_id"}));
    TAVREN_TRY_ASSIGN(std::string_view name, string_at(body, "id", item_where));
    // The runner feeds every token type as 0, so only such templates are taken.
    auto type_id = body.find("type_id");
    if (type_id != body.end() && (!type_id->is_number_integer() || type_id->get<std::int64_t>() != 0)) {
      return at(item_where, "type_id other than 0 is not supported");
    }
    if (kind == "Sequence") {
      if (name != "A") return at(item_where, "a single-sequence template names sequence " + in_quotes(name));
      if (seen_sequence) return at(item_where, "sequence A appears twice");
      seen_sequence = true;
    } else if (kind == "SpecialToken") {
      auto special = specials->find(name);
      if (special == specials->end() || !special->is_object()) {
        return at(item_where, in_quotes(name) + " is not among special_tokens");
      }
      auto ids = special->find("ids");
      if (ids == special->end() || !ids->is_array()) {
        return at(item_where, "special token " + in_quotes(name) + " has no ids");
      }
      auto& target = seen_sequence ? d.suffix_ids : d.prefix_ids;
      for (const Json& id : *ids) {
        TAVREN_TRY_ASSIGN(std::int64_t value, index_of(id, item_where, "an id of " + in_quotes(name)));
        target.push_back(value);
      }
    } else {
      return at(item_where, "unsupported template piece " + in_quotes(kind));
    }
  }
  if (!seen_sequence) return at(where, "the single template has no sequence A");
  return {};
}

Result<std::unique_ptr<Definition>> read_definition(const Json& root) {
  if (!root.is_object()) return fail("not a JSON object");
  TAVREN_TRY(only_keys(root, "tokenizer",
                       {"version", "truncation", "padding", "added_tokens", "normalizer",
                        "pre_tokenizer", "post_processor", "decoder", "model"}));
  auto d = std::make_unique<Definition>();
  auto model = root.find("model");
  if (model == root.end()) return fail("model: missing");
  TAVREN_TRY_ASSIGN(d->model, read_model(*model));
  auto normalizer = root.find("normalizer");
  if (normalizer != root.end() && !normalizer->is_null()) {
    TAVREN_TRY(read_normalizer(*normalizer, "normalizer", d->charsmap));
  }
  auto pre = root.find("pre_tokenizer");
  TAVREN_TRY(read_pre_tokenizer(pre == root.end() ? Json() : *pre, *d));
  auto post = root.find("post_processor");
  TAVREN_TRY(read_post_processor(post == root.end() ? Json() : *post, *d));
  TAVREN_TRY(read_added_tokens(root, *d));
  index_added_tokens(*d);
  return d;
}

// --- encoding ------------------------------------------------------------------------------

// A stretch of text, or an added token found in it. `start` is the stretch's byte offset in
// the text that was split.
struct Segment {
  std::string_view text;
  std::int64_t id = -1;  // >= 0 for an added token
  std::size_t start = 0;
};

// Cuts `text` around the added tokens of `set`, as the library does: matches are taken
// leftmost, longest first, without overlap; a single_word token counts only with no word
// character on either side; lstrip and rstrip take in the white space beside the token.
// Empty text gives one empty stretch.
void split_added(const Definition& d, const AddedTokenSet& set, std::string_view text,
                 std::vector<Segment>& out) {
  if (set.empty || text.empty()) {
    out.push_back({text, -1, 0});
    return;
  }
  std::size_t taken = 0;  // end of the last token taken
  std::size_t search = 0;
  while (search < text.size()) {
    std::size_t start = search;
    std::optional<std::pair<std::size_t, std::int32_t>> match;
    for (; start < text.size(); ++start) {
      if (!set.trie.starts_key(static_cast<std::uint8_t>(text[start]))) continue;
      match = set.trie.longest_prefix(text.substr(start));
      if (match) break;
    }
    if (!match) break;
    std::size_t stop = start + match->first;
    search = stop;
    const AddedToken& token = d.added[static_cast<std::size_t>(match->second)];
    if (token.single_word && (tokenizer_detail::ends_with_word_char(text.substr(0, start)) ||
                              tokenizer_detail::starts_with_word_char(text.substr(stop)))) {
      continue;
    }
    if (token.lstrip) {
      start -= tokenizer_detail::trailing_whitespace(text.substr(0, start));
    }
    if (token.rstrip) stop += tokenizer_detail::leading_whitespace(text.substr(stop));
    start = std::max(start, taken);
    if (taken < start) out.push_back({text.substr(taken, start - taken), -1, taken});
    out.push_back({text.substr(start, stop - start), token.id, start});
    taken = stop;
    search = std::max(search, stop);
  }
  if (taken < text.size()) out.push_back({text.substr(taken), -1, taken});
}

// Metaspace, then the model: spaces become the replacement, which is prepended (by the
// scheme) unless the piece starts with it; with `split`, a new piece starts at each one.
void pre_tokenize_and_encode(const Definition& d, std::string_view piece, bool at_origin,
                             std::string& buffer, Unigram::Scratch& scratch,
                             std::vector<std::int64_t>& out) {
  buffer.clear();
  for (char c : piece) {
    if (c == ' ') {
      buffer += d.replacement;
    } else {
      buffer += c;
    }
  }
  const bool prepend =
      d.prepend == PrependScheme::kAlways || (d.prepend == PrependScheme::kFirst && at_origin);
  if (prepend && !buffer.empty() && !buffer.starts_with(d.replacement)) {
    buffer.insert(0, d.replacement);
  }
  if (!d.split) {
    d.model.encode(buffer, out, scratch);
    return;
  }
  const std::string_view text(buffer);
  std::size_t begin = 0;
  std::size_t search = 0;
  for (std::size_t found; (found = text.find(d.replacement, search)) != std::string_view::npos;) {
    if (found > begin) {
      d.model.encode(text.substr(begin, found - begin), out, scratch);
      begin = found;
    }
    search = found + d.replacement.size();
  }
  d.model.encode(text.substr(begin), out, scratch);
}

}  // namespace

Tokenizer::Tokenizer(std::unique_ptr<const tokenizer_detail::Definition> definition)
    : definition_(std::move(definition)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::from_json(std::string_view json) {
  TAVREN_TRY(tokenizer_detail::unicode_ready());
  Json root;
  try {
    root = Json::parse(json.begin(), json.end());
  } catch (const Json::exception& e) {
    return fail(std::string("not valid JSON: ") + e.what());
  }
  TAVREN_TRY_ASSIGN(std::unique_ptr<Definition> definition, read_definition(root));
  return Tokenizer(std::move(definition));
}

Result<std::vector<std::int64_t>> Tokenizer::encode(std::string_view text,
                                                    std::optional<std::size_t> max_tokens) const {
  if (!is_valid_utf8(text)) return fail("the text is not valid UTF-8");
  const Definition& d = *definition_;
  const std::size_t specials = d.prefix_ids.size() + d.suffix_ids.size();
  if (max_tokens && *max_tokens < specials) {
    return fail("a limit of " + std::to_string(*max_tokens) + " tokens leaves no room for the " +
                std::to_string(specials) + " special tokens");
  }

  // The text's own ids go straight after the prefix; every buffer below is reused from
  // stretch to stretch and word to word, so allocations grow with the text's length only
  // logarithmically.
  std::vector<std::int64_t> ids(d.prefix_ids.begin(), d.prefix_ids.end());
  ids.reserve(text.size() / 4 + specials + 8);
  std::vector<Segment> stretches;
  split_added(d, d.raw_tokens, text, stretches);
  std::string normalized;
  std::string buffer;
  std::vector<Segment> pieces;
  Unigram::Scratch scratch;
  for (const Segment& stretch : stretches) {
    if (stretch.id >= 0) {
      ids.push_back(stretch.id);
      continue;
    }
    normalized.clear();
    d.normalize(stretch.text, normalized);
    pieces.clear();
    split_added(d, d.normalized_tokens, normalized, pieces);
    for (const Segment& piece : pieces) {
      if (piece.id >= 0) {
        ids.push_back(piece.id);
      } else {
        const bool at_origin = stretch.start == 0 && piece.start == 0;
        pre_tokenize_and_encode(d, piece.text, at_origin, buffer, scratch, ids);
      }
    }
  }

  if (max_tokens && ids.size() - d.prefix_ids.size() > *max_tokens - specials) {
    ids.resize(d.prefix_ids.size() + *max_tokens - specials);
  }
  ids.insert(ids.end(), d.suffix_ids.begin(), d.suffix_ids.end());
  return ids;
}

std::optional<std::int64_t> Tokenizer::token_id(std::string_view content) const {
  for (const AddedToken& token : definition_->added) {
    if (token.content == content) return token.id;
  }
  return definition_->model.id_of(content);
}

std::size_t Tokenizer::vocab_size() const { return definition_->model.size(); }

}  // namespace tavren
