// Reading tokenizer.json and the encoding pipeline over its parts (see tokenizer.hpp).
//
// The file is one JSON object:
//   "added_tokens"    [{id, content, single_word, lstrip, rstrip, normalized, special}]
//   "normalizer"      null or one of: Sequence {normalizers}, Precompiled
//                     {precompiled_charsmap: Base64}, Replace {pattern: {String | Regex},
//                     content}, NFC, NFD, NFKC, NFKD, Lowercase, Strip {strip_left,
//                     strip_right}, Prepend {prepend}, Nmt
//   "pre_tokenizer"   one of: Sequence {pretokenizers}, Metaspace {replacement,
//                     prepend_scheme ("always", "first", "never") or the older
//                     add_prefix_space, split}, WhitespaceSplit, Whitespace, Split {pattern,
//                     behavior, invert}, Punctuation {behavior}, Digits {individual_digits}
//   "model"           {"type": "Unigram", "unk_id", "vocab": [[piece, score], ...],
//                     "byte_fallback"}
//   "post_processor"  TemplateProcessing {single: [{"SpecialToken": {id, type_id}} |
//                     {"Sequence": {"id": "A", type_id}}], pair, special_tokens: {name: {id,
//                     ids, tokens}}}, RobertaProcessing or BertProcessing {cls: [text, id],
//                     sep: [text, id], ...}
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

namespace {

using Json = nlohmann::json;
using tokenizer_detail::AddedToken;
using tokenizer_detail::AddedTokenSet;
using tokenizer_detail::ByteTrie;
using tokenizer_detail::Charsmap;
using tokenizer_detail::Definition;
using tokenizer_detail::Normalized;
using tokenizer_detail::Normalizer;
using tokenizer_detail::PreTokenizer;
using tokenizer_detail::PrependScheme;
using tokenizer_detail::Regex;
using tokenizer_detail::SplitBehavior;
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

std::string item(std::string_view where, std::string_view list, std::size_t i) {
  return std::string(where) + "." + std::string(list) + "[" + std::to_string(i) + "]";
}

// A pattern object, {"String": text} or {"Regex": expression}: the text, or the compiled
// expression.
Result<void> read_pattern(const Json& parent, std::string_view where, std::string& literal,
                          std::shared_ptr<const Regex>& regex) {
  TAVREN_TRY_ASSIGN(const Json* pattern, object_at(parent, "pattern", where));
  if (pattern->size() != 1) return at(where, "\"pattern\" is not {\"String\": ...} or {\"Regex\": ...}");
  const std::string& kind = pattern->begin().key();
  const Json& value = pattern->begin().value();
  if (!value.is_string() || (kind != "String" && kind != "Regex")) {
    return at(where, "\"pattern\" is not {\"String\": ...} or {\"Regex\": ...}");
  }
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty()) return at(where, "an empty pattern is not supported");
  if (kind == "String") {
    literal = text;
    return {};
  }
  auto compiled = Regex::compile(text);
  if (!compiled) return at(where, compiled.error().message);
  regex = std::shared_ptr<const Regex>(std::move(compiled).value());
  return {};
}

// A Sequence component: each member of its list `key`, read by `read_one` into `out`.
template <class Component, class ReadOne>
Result<void> read_sequence(const Json& sequence, std::string_view where, std::string_view key,
                           ReadOne read_one, std::vector<Component>& out) {
  TAVREN_TRY(only_keys(sequence, where, {"type", key}));
  auto list = sequence.find(key);
  if (list == sequence.end() || !list->is_array()) return at(where, in_quotes(key) + " is not a list");
  for (std::size_t i = 0; i < list->size(); ++i) {
    TAVREN_TRY(read_one((*list)[i], item(where, key, i), out));
  }
  return {};
}

Result<void> read_normalizer(const Json& normalizer, std::string_view where,
                             std::vector<Normalizer>& out) {
  TAVREN_TRY_ASSIGN(std::string_view type, type_of(normalizer, where));
  Normalizer n;
  if (type == "Sequence") return read_sequence(normalizer, where, "normalizers", read_normalizer, out);
  if (type == "Precompiled") {
    TAVREN_TRY(only_keys(normalizer, where, {"type", "precompiled_charsmap"}));
    TAVREN_TRY_ASSIGN(std::string_view text, string_at(normalizer, "precompiled_charsmap", where));
    auto map = Charsmap::from_base64(text);
    if (!map) return at(where, map.error().message);
    n.kind = Normalizer::Kind::kPrecompiled;
    n.charsmap = std::make_shared<const Charsmap>(std::move(map).value());
  } else if (type == "Replace") {
    TAVREN_TRY(only_keys(normalizer, where, {"type", "pattern", "content"}));
    n.kind = Normalizer::Kind::kReplace;
    TAVREN_TRY(read_pattern(normalizer, where, n.literal, n.regex));
    TAVREN_TRY_ASSIGN(std::string_view content, string_at(normalizer, "content", where));
    n.content = content;
  } else if (type == "NFC" || type == "NFD" || type == "NFKC" || type == "NFKD" ||
             type == "Lowercase" || type == "Nmt") {
    TAVREN_TRY(only_keys(normalizer, where, {"type"}));
    n.kind = type == "NFC"         ? Normalizer::Kind::kNfc
             : type == "NFD"       ? Normalizer::Kind::kNfd
             : type == "NFKC"      ? Normalizer::Kind::kNfkc
             : type == "NFKD"      ? Normalizer::Kind::kNfkd
             : type == "Lowercase" ? Normalizer::Kind::kLowercase
                                   : Normalizer::Kind::kNmt;
  } else if (type == "Strip") {
    TAVREN_TRY(only_keys(normalizer, where, {"type", "strip_left", "strip_right"}));
    n.kind = Normalizer::Kind::kStrip;
    TAVREN_TRY_ASSIGN(n.strip_left, flag_at(normalizer, "strip_left", where));
    TAVREN_TRY_ASSIGN(n.strip_right, flag_at(normalizer, "strip_right", where));
  } else if (type == "Prepend") {
    TAVREN_TRY(only_keys(normalizer, where, {"type", "prepend"}));
    n.kind = Normalizer::Kind::kPrepend;
    TAVREN_TRY_ASSIGN(std::string_view prepend, string_at(normalizer, "prepend", where));
    n.content = prepend;
  } else {
    return at(where, "unsupported type " + in_quotes(type));
  }
  out.push_back(std::move(n));
  return {};
}

Result<SplitBehavior> behavior_at(const Json& parent, std::string_view where,
                                  SplitBehavior fallback) {
  auto found = parent.find("behavior");
  if (found == parent.end()) return fallback;
  if (!found->is_string()) return at(where, "\"behavior\" is not a text");
  const std::string& name = found->get_ref<const std::string&>();
  if (name == "Removed") return SplitBehavior::kRemoved;
  if (name == "Isolated") return SplitBehavior::kIsolated;
  if (name == "MergedWithPrevious") return SplitBehavior::kMergedWithPrevious;
  if (name == "MergedWithNext") return SplitBehavior::kMergedWithNext;
  if (name == "Contiguous") return SplitBehavior::kContiguous;
  return at(where, "unsupported behavior " + in_quotes(name));
}

Result<void> read_metaspace(const Json& pre, std::string_view where, PreTokenizer& p) {
  TAVREN_TRY(only_keys(pre, where,
                       {"type", "replacement", "str_rep", "add_prefix_space", "prepend_scheme",
                        "split"}));
  TAVREN_TRY_ASSIGN(std::string_view replacement, string_at(pre, "replacement", where));
  if (replacement.empty() || !is_valid_utf8(replacement) || utf8_length(replacement) != 1) {
    return at(where, "\"replacement\" is not one character");
  }
  p.replacement = replacement;
  if (pre.contains("str_rep")) {
    TAVREN_TRY_ASSIGN(std::string_view str_rep, string_at(pre, "str_rep", where));
    if (str_rep != replacement) return at(where, "\"str_rep\" differs from \"replacement\"");
  }
  // Without prepend_scheme the scheme is "always", as the library reads the file; it too
  // refuses an add_prefix_space that says otherwise.
  p.prepend = PrependScheme::kAlways;
  if (pre.contains("prepend_scheme")) {
    TAVREN_TRY_ASSIGN(std::string_view name, string_at(pre, "prepend_scheme", where));
    if (name == "always") {
      p.prepend = PrependScheme::kAlways;
    } else if (name == "first") {
      p.prepend = PrependScheme::kFirst;
    } else if (name == "never") {
      p.prepend = PrependScheme::kNever;
    } else {
      return at(where, "unsupported prepend_scheme " + in_quotes(name));
    }
  }
  if (pre.contains("add_prefix_space")) {
    TAVREN_TRY_ASSIGN(bool add, bool_at(pre, "add_prefix_space", where, true));
    if (add != (p.prepend != PrependScheme::kNever)) {
      return at(where, "\"add_prefix_space\" contradicts \"prepend_scheme\"");
    }
  }
  TAVREN_TRY_ASSIGN(p.split, bool_at(pre, "split", where, true));
  return {};
}

Result<void> read_pre_tokenizer(const Json& pre, std::string_view where,
                                std::vector<PreTokenizer>& out) {
  TAVREN_TRY_ASSIGN(std::string_view type, type_of(pre, where));
  PreTokenizer p;
  if (type == "Sequence") return read_sequence(pre, where, "pretokenizers", read_pre_tokenizer, out);
  if (type == "Metaspace") {
    p.kind = PreTokenizer::Kind::kMetaspace;
    TAVREN_TRY(read_metaspace(pre, where, p));
  } else if (type == "WhitespaceSplit") {
    TAVREN_TRY(only_keys(pre, where, {"type"}));
    p.kind = PreTokenizer::Kind::kWhitespaceSplit;
  } else if (type == "Whitespace") {
    TAVREN_TRY(only_keys(pre, where, {"type"}));
    p.kind = PreTokenizer::Kind::kWhitespace;
  } else if (type == "Split") {
    TAVREN_TRY(only_keys(pre, where, {"type", "pattern", "behavior", "invert"}));
    p.kind = PreTokenizer::Kind::kSplit;
    TAVREN_TRY(read_pattern(pre, where, p.literal, p.regex));
    if (!pre.contains("behavior")) return at(where, "missing \"behavior\"");
    TAVREN_TRY_ASSIGN(p.behavior, behavior_at(pre, where, SplitBehavior::kRemoved));
    TAVREN_TRY_ASSIGN(p.invert, bool_at(pre, "invert", where, false));
  } else if (type == "Punctuation") {
    TAVREN_TRY(only_keys(pre, where, {"type", "behavior"}));
    p.kind = PreTokenizer::Kind::kPunctuation;
    TAVREN_TRY_ASSIGN(p.behavior, behavior_at(pre, where, SplitBehavior::kIsolated));
  } else if (type == "Digits") {
    TAVREN_TRY(only_keys(pre, where, {"type", "individual_digits"}));
    p.kind = PreTokenizer::Kind::kDigits;
    TAVREN_TRY_ASSIGN(p.individual_digits, bool_at(pre, "individual_digits", where, false));
  } else {
    return at(where, "unsupported type " + in_quotes(type));
  }
  out.push_back(std::move(p));
  return {};
}

Result<Unigram> read_model(const Json& model) {
  constexpr std::string_view where = "model";
  TAVREN_TRY_ASSIGN(std::string_view type, type_of(model, where));
  if (type != "Unigram") return at(where, "unsupported type " + in_quotes(type));
  TAVREN_TRY(only_keys(model, where, {"type", "unk_id", "vocab", "byte_fallback"}));
  TAVREN_TRY_ASSIGN(bool byte_fallback, bool_at(model, "byte_fallback", where, false));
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
  auto built = Unigram::create(std::move(pieces), unk_id, byte_fallback);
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
      Normalized content = Normalized::of(token.content, 0);
      tokenizer_detail::normalize(d.normalizers, content);
      normalized_contents[i] = std::move(content.text);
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

// A [text, id] pair of RobertaProcessing and BertProcessing.
Result<std::int64_t> pair_id(const Json& post, std::string_view key, std::string_view where) {
  auto pair = post.find(key);
  if (pair == post.end()) return at(where, "missing " + in_quotes(key));
  if (!pair->is_array() || pair->size() != 2 || !(*pair)[0].is_string()) {
    return at(where, in_quotes(key) + " is not [token, id]");
  }
  return index_of((*pair)[1], where, "the id of " + in_quotes(key));
}

// Both wrap a single text as cls, text, sep; their other options change only offsets.
Result<void> read_cls_sep(const Json& post, std::string_view where, bool roberta, Definition& d) {
  if (roberta) {
    TAVREN_TRY(only_keys(post, where, {"type", "sep", "cls", "trim_offsets", "add_prefix_space"}));
    TAVREN_TRY(bool_at(post, "trim_offsets", where, true));
    TAVREN_TRY(bool_at(post, "add_prefix_space", where, true));
  } else {
    TAVREN_TRY(only_keys(post, where, {"type", "sep", "cls"}));
  }
  TAVREN_TRY_ASSIGN(std::int64_t cls, pair_id(post, "cls", where));
  TAVREN_TRY_ASSIGN(std::int64_t sep, pair_id(post, "sep", where));
  d.prefix_ids = {cls};
  d.suffix_ids = {sep};
  return {};
}

Result<void> read_post_processor(const Json& post, Definition& d) {
  constexpr std::string_view where = "post_processor";
  if (post.is_null()) return at(where, "missing");
  TAVREN_TRY_ASSIGN(std::string_view type, type_of(post, where));
  if (type == "RobertaProcessing" || type == "BertProcessing") {
    return read_cls_sep(post, where, type == "RobertaProcessing", d);
  }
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
    TAVREN_TRY(read_normalizer(*normalizer, "normalizer", d->normalizers));
  }
  auto pre = root.find("pre_tokenizer");
  if (pre == root.end() || pre->is_null()) return fail("pre_tokenizer: missing");
  TAVREN_TRY(read_pre_tokenizer(*pre, "pre_tokenizer", d->pre_tokenizers));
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

}  // namespace

Tokenizer::Tokenizer(std::unique_ptr<const tokenizer_detail::Definition> definition)
    : definition_(std::move(definition)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::from_json(std::string_view json) {
  TAVREN_TRY(tokenizer_detail::unicode_ready());
  TAVREN_TRY(tokenizer_detail::unicode_forms_ready());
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

  // The text's own ids go straight after the prefix. Every piece keeps the offset in `text`
  // its bytes come from, which the pre-tokenizers may ask.
  std::vector<std::int64_t> ids(d.prefix_ids.begin(), d.prefix_ids.end());
  ids.reserve(text.size() / 4 + specials + 8);
  std::vector<Segment> stretches;
  split_added(d, d.raw_tokens, text, stretches);
  std::vector<Segment> found;
  std::vector<Normalized> pieces;
  Unigram::Scratch scratch;
  for (const Segment& stretch : stretches) {
    if (stretch.id >= 0) {
      ids.push_back(stretch.id);
      continue;
    }
    Normalized normalized = Normalized::of(stretch.text, static_cast<std::uint32_t>(stretch.start));
    tokenizer_detail::normalize(d.normalizers, normalized);
    found.clear();
    split_added(d, d.normalized_tokens, normalized.text, found);
    for (const Segment& part : found) {
      if (part.id >= 0) {
        ids.push_back(part.id);
        continue;
      }
      if (part.text.empty()) continue;
      pieces.clear();
      pieces.push_back(normalized.slice(part.start, part.start + part.text.size()));
      tokenizer_detail::pre_tokenize(d.pre_tokenizers, pieces);
      for (const Normalized& piece : pieces) d.model.encode(piece.text, ids, scratch);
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
