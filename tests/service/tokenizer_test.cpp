#include "service/tokenizer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "support/files.hpp"

namespace tavren {
namespace {

using Json = nlohmann::json;
using test_support::read_file_or_throw;

const std::filesystem::path kFixtures = std::filesystem::path(TAVREN_SOURCE_DIR) / "tests/fixtures/model";

const Json& shipped_json() {
  static const Json json = Json::parse(read_file_or_throw(kFixtures / "xlmr-tiny/tokenizer.json"));
  return json;
}

const Json& oracle() {
  static const Json json = Json::parse(read_file_or_throw(kFixtures / "tokenizer-oracle.json"));
  return json;
}

// Patches name the shipped charsmap by this text rather than repeat it.
constexpr std::string_view kShippedCharsmap = "@shipped";

void put_shipped_charsmap(Json& value, const Json& charsmap) {
  if (value.is_object()) {
    for (auto& [key, inner] : value.items()) {
      if (key == "precompiled_charsmap" && inner == kShippedCharsmap) {
        inner = charsmap;
      } else {
        put_shipped_charsmap(inner, charsmap);
      }
    }
  } else if (value.is_array()) {
    for (Json& inner : value) put_shipped_charsmap(inner, charsmap);
  }
}

// The fixture's tokenizer.json with a variant's patch applied, as the fixture script does:
// "add_tokens" are appended to added_tokens, "add_pieces" to the model's vocabulary, a key
// starting with "/" is a JSON pointer whose value is set, any other key replaces the file's
// own.
std::string patched(Json patch) {
  Json tokenizer = shipped_json();
  put_shipped_charsmap(patch, tokenizer["normalizer"]["normalizers"][0]["precompiled_charsmap"]);
  for (const auto& [key, value] : patch.items()) {
    if (key == "add_tokens") {
      for (const Json& token : value) tokenizer["added_tokens"].push_back(token);
    } else if (key == "add_pieces") {
      for (const Json& piece : value) tokenizer["model"]["vocab"].push_back(piece);
    } else if (key.starts_with('/')) {
      tokenizer[Json::json_pointer(key)] = value;
    } else {
      tokenizer[key] = value;
    }
  }
  return tokenizer.dump();
}

Tokenizer shipped() {
  auto tokenizer = Tokenizer::from_json(shipped_json().dump());
  if (!tokenizer) throw std::runtime_error(tokenizer.error().message);
  return std::move(tokenizer).value();
}

std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      group = group << 8 | (i + j < bytes.size() ? static_cast<unsigned char>(bytes[i + j]) : 0);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      out += j <= bytes.size() - i ? alphabet[group >> (18 - 6 * j) & 63] : '=';
    }
  }
  return out;
}

// Byte-exact, and shown with every non-ASCII byte escaped, so that a failing case names
// its text readably.
std::string shown(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
      out += buffer;
    }
  }
  return out.size() > 120 ? out.substr(0, 120) + "..." : out;
}

TEST(TokenizerOracle, EveryVariantGivesTheLibrarysIds) {
  const std::size_t max_length = oracle()["max_length"].get<std::size_t>();
  for (const Json& variant : oracle()["variants"]) {
    const std::string name = variant["name"].get<std::string>();
    SCOPED_TRACE(name);
    auto tokenizer = Tokenizer::from_json(patched(variant["patch"]));
    ASSERT_TRUE(tokenizer.ok()) << tokenizer.error().message;
    for (const Json& c : variant["cases"]) {
      const std::string text = c["text"].get<std::string>();
      SCOPED_TRACE(shown(text));
      const auto expected = c["ids"].get<std::vector<std::int64_t>>();
      auto ids = tokenizer->encode(text);
      ASSERT_TRUE(ids.ok()) << ids.error().message;
      EXPECT_EQ(*ids, expected);
      {
        const auto truncated =
            c.value("truncated_ids", expected);
        auto cut = tokenizer->encode(text, max_length);
        ASSERT_TRUE(cut.ok()) << cut.error().message;
        EXPECT_EQ(*cut, truncated);
      }
    }
  }
}

// Every patch makes the file one that the reader must refuse, with a message naming the
// place; nothing it does not implement may slip through to tokenize differently.
TEST(TokenizerFile, RefusesWhatItDoesNotImplementOrCannotRead) {
  struct Case {
    const char* name;
    std::function<void(Json&)> patch;
    std::string message;
  };
  auto set = [](const char* pointer, Json value) {
    return [pointer, value](Json& j) { j[Json::json_pointer(pointer)] = value; };
  };
  auto erase = [](const char* pointer, const char* key) {
    return [pointer, key](Json& j) { j[Json::json_pointer(pointer)].erase(key); };
  };
  auto charsmap = [](std::string bytes) { return base64(bytes); };
  const Json template_piece = {{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}};
  const Case cases[] = {
      {"unknown key", set("/extra", 1), "tokenizer: unsupported key \"extra\""},
      {"no model", [](Json& j) { j.erase("model"); }, "model: missing"},
      {"BPE model", set("/model/type", "BPE"), "model: unsupported type \"BPE\""},
      {"no unk_id", set("/model/unk_id", nullptr), "model: a model without unk_id is not supported"},
      {"unk_id past the vocabulary", set("/model/unk_id", 902),
       "model: unk_id 902 is not a vocabulary index"},
      {"negative unk_id", set("/model/unk_id", -1), "model: unk_id is not a token id"},
      {"dropout", set("/model/dropout", 0.1), "model: unsupported key \"dropout\""},
      {"vocabulary entry without a score", set("/model/vocab/5", Json::array({"x"})),
       "model: vocab[5] is not [piece, score]"},
      {"empty piece", set("/model/vocab/5", Json::array({"", -1.0})),
       "model: vocabulary entry 5 is empty"},
      {"charsmap not Base64", set("/normalizer/normalizers/0/precompiled_charsmap", "@@@@"),
       "normalizer.normalizers[0]: precompiled_charsmap is not Base64"},
      {"charsmap too short", set("/normalizer/normalizers/0/precompiled_charsmap", charsmap("ab")),
       "normalizer.normalizers[0]: precompiled_charsmap is too short"},
      {"charsmap trie past its end",
       set("/normalizer/normalizers/0/precompiled_charsmap",
           charsmap(std::string("\xff\x00\x00\x00\x00\x00\x00\x00", 8))),
       "normalizer.normalizers[0]: precompiled_charsmap declares a trie of 255 bytes in 8"},
      {"charsmap of no units",
       set("/normalizer/normalizers/0/precompiled_charsmap", charsmap(std::string(4, '\0'))),
       "normalizer.normalizers[0]: precompiled_charsmap declares a trie of 0 bytes in 4"},
      {"charsmap replacement not UTF-8",
       set("/normalizer/normalizers/0/precompiled_charsmap",
           charsmap(std::string("\x04\x00\x00\x00\x00\x00\x00\x00" "a\0\xff\0", 12))),
       "normalizer.normalizers[0]: precompiled_charsmap holds a replacement that is not UTF-8"},
      {"unknown normalizer", set("/normalizer/normalizers/1", {{"type", "BertNormalizer"}}),
       "normalizer.normalizers[1]: unsupported type \"BertNormalizer\""},
      {"Replace without a pattern kind", set("/normalizer/normalizers/1/pattern", {{"Glob", " *"}}),
       "normalizer.normalizers[1]: \"pattern\" is not {\"String\": ...} or {\"Regex\": ...}"},
      {"Replace with an empty pattern", set("/normalizer/normalizers/1/pattern", {{"String", ""}}),
       "normalizer.normalizers[1]: an empty pattern is not supported"},
      {"Replace with a broken expression", set("/normalizer/normalizers/1/pattern", {{"Regex", "( {2,}"}}),
       "normalizer.normalizers[1]: Oniguruma refused \"( {2,}\": end pattern with unmatched parenthesis"},
      {"Replace without content", erase("/normalizer/normalizers/1", "content"),
       "normalizer.normalizers[1]: missing \"content\""},
      {"Strip without a side", set("/normalizer/normalizers/1", {{"type", "Strip"}, {"strip_left", true}}),
       "normalizer.normalizers[1]: missing \"strip_right\""},
      {"NFKC with an option", set("/normalizer/normalizers/1", {{"type", "NFKC"}, {"form", 1}}),
       "normalizer.normalizers[1]: unsupported key \"form\""},
      {"unknown pre-tokenizer in a sequence",
       set("/pre_tokenizer", {{"type", "Sequence"},
                              {"pretokenizers", Json::array({{{"type", "WhitespaceSplit"}},
                                                             {{"type", "UnicodeScripts"}}})}}),
       "pre_tokenizer.pretokenizers[1]: unsupported type \"UnicodeScripts\""},
      {"Split without a behaviour",
       set("/pre_tokenizer", {{"type", "Split"}, {"pattern", {{"String", " "}}}}),
       "pre_tokenizer: missing \"behavior\""},
      {"Split with an unknown behaviour",
       set("/pre_tokenizer", {{"type", "Split"}, {"pattern", {{"String", " "}}}, {"behavior", "Dropped"}}),
       "pre_tokenizer: unsupported behavior \"Dropped\""},
      {"add_prefix_space false without a scheme",
       [](Json& j) {
         j["pre_tokenizer"].erase("prepend_scheme");
         j["pre_tokenizer"]["add_prefix_space"] = false;
       },
       "pre_tokenizer: \"add_prefix_space\" contradicts \"prepend_scheme\""},
      {"unknown post-processor", set("/post_processor", {{"type", "ByteLevel"}}),
       "post_processor: unsupported type \"ByteLevel\""},
      {"RobertaProcessing without sep",
       set("/post_processor", {{"type", "RobertaProcessing"}, {"cls", Json::array({"<s>", 0})}}),
       "post_processor: missing \"sep\""},
      {"BertProcessing with a bare id",
       set("/post_processor", {{"type", "BertProcessing"}, {"cls", 0}, {"sep", Json::array({"</s>", 2})}}),
       "post_processor: \"cls\" is not [token, id]"},
      {"byte fallback not a flag", set("/model/byte_fallback", "yes"),
       "model: \"byte_fallback\" is not true or false"},
      {"no pre-tokenizer", set("/pre_tokenizer", nullptr),
       "pre_tokenizer: missing"},
      {"ByteLevel", set("/pre_tokenizer", {{"type", "ByteLevel"}}),
       "pre_tokenizer: unsupported type \"ByteLevel\""},
      {"two-character replacement", set("/pre_tokenizer/replacement", "__"),
       "pre_tokenizer: \"replacement\" is not one character"},
      {"unknown prepend scheme", set("/pre_tokenizer/prepend_scheme", "sometimes"),
       "pre_tokenizer: unsupported prepend_scheme \"sometimes\""},
      {"contradicting schemes",
       [](Json& j) {
         j["pre_tokenizer"]["prepend_scheme"] = "always";
         j["pre_tokenizer"]["add_prefix_space"] = false;
       },
       "pre_tokenizer: \"add_prefix_space\" contradicts \"prepend_scheme\""},
      {"split not a flag", set("/pre_tokenizer/split", "yes"),
       "pre_tokenizer: \"split\" is not true or false"},
      {"no post-processor", set("/post_processor", nullptr),
       "post_processor: missing"},
      {"sequence B in the single template", set("/post_processor/single/1/Sequence/id", "B"),
       "post_processor.single[1]: a single-sequence template names sequence \"B\""},
      {"token type 1", set("/post_processor/single/0/SpecialToken/type_id", 1),
       "post_processor.single[0]: type_id other than 0 is not supported"},
      {"template token without an entry", erase("/post_processor/special_tokens", "</s>"),
       "post_processor.single[2]: \"</s>\" is not among special_tokens"},
      {"template without the text", set("/post_processor/single", Json::array({template_piece})),
       "post_processor: the single template has no sequence A"},
      {"added token with another id", set("/added_tokens/4/id", 5),
       "added_tokens[4]: \"<mask>\" has id 5 where the vocabulary gives 901"},
      {"new added token past the next id",
       [](Json& j) {
         j["added_tokens"].push_back({{"id", 950}, {"content", "[X]"}, {"single_word", false},
                                      {"lstrip", false}, {"rstrip", false},
                                      {"normalized", false}, {"special", true}});
       },
       "added_tokens[5]: \"[X]\" has id 950 where the vocabulary gives 902"},
      {"added token without a flag", erase("/added_tokens/0", "lstrip"),
       "added_tokens[0]: missing \"lstrip\""},
      {"added token twice",
       [](Json& j) { j["added_tokens"].push_back(j["added_tokens"][0]); },
       "added_tokens[5]: \"<s>\" is listed twice"},
      {"empty added token", set("/added_tokens/0/content", ""),
       "added_tokens[0]: \"content\" is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json json = shipped_json();
    c.patch(json);
    auto tokenizer = Tokenizer::from_json(json.dump());
    ASSERT_FALSE(tokenizer.ok());
    EXPECT_EQ(tokenizer.error().message, c.message);
  }
  for (const char* text : {"", "{", "[1, 2]", "{\"model\": }"}) {
    SCOPED_TRACE(text);
    auto tokenizer = Tokenizer::from_json(text);
    ASSERT_FALSE(tokenizer.ok());
    EXPECT_TRUE(tokenizer.error().message.starts_with(std::string_view(text) == "[1, 2]"
                                                          ? "not a JSON object"
                                                          : "not valid JSON: "))
        << tokenizer.error().message;
  }
}

// Every component type the reader takes, each alone in place of the shipped one: a file with
// it loads and encodes. (The oracle tables check what each gives.)
TEST(TokenizerFile, LoadsEveryComponentItImplements) {
  const Json metaspace = shipped_json()["pre_tokenizer"];
  const std::vector<std::pair<std::string, Json>> normalizers = {
      {"Sequence", {{"type", "Sequence"}, {"normalizers", Json::array()}}},
      {"Precompiled", shipped_json()["normalizer"]["normalizers"][0]},
      {"Replace", {{"type", "Replace"}, {"pattern", {{"String", "a"}}}, {"content", "b"}}},
      {"Replace", {{"type", "Replace"}, {"pattern", {{"Regex", "\\s+"}}}, {"content", " "}}},
      {"NFC", {{"type", "NFC"}}},
      {"NFD", {{"type", "NFD"}}},
      {"NFKC", {{"type", "NFKC"}}},
      {"NFKD", {{"type", "NFKD"}}},
      {"Lowercase", {{"type", "Lowercase"}}},
      {"Strip", {{"type", "Strip"}, {"strip_left", true}, {"strip_right", false}}},
      {"Prepend", {{"type", "Prepend"}, {"prepend", "\xe2\x96\x81"}}},
      {"Nmt", {{"type", "Nmt"}}},
  };
  const std::vector<std::pair<std::string, Json>> pre_tokenizers = {
      {"Metaspace", metaspace},
      {"Sequence", {{"type", "Sequence"}, {"pretokenizers", Json::array({metaspace})}}},
      {"WhitespaceSplit", {{"type", "WhitespaceSplit"}}},
      {"Whitespace", {{"type", "Whitespace"}}},
      {"Split", {{"type", "Split"}, {"pattern", {{"Regex", "\\d"}}}, {"behavior", "Isolated"},
                 {"invert", false}}},
      {"Punctuation", {{"type", "Punctuation"}, {"behavior", "Contiguous"}}},
      {"Digits", {{"type", "Digits"}, {"individual_digits", true}}},
  };
  const std::vector<std::pair<std::string, Json>> post_processors = {
      {"TemplateProcessing", shipped_json()["post_processor"]},
      {"RobertaProcessing", {{"type", "RobertaProcessing"}, {"sep", Json::array({"</s>", 2})},
                             {"cls", Json::array({"<s>", 0})}, {"trim_offsets", true},
                             {"add_prefix_space", true}}},
      {"BertProcessing", {{"type", "BertProcessing"}, {"sep", Json::array({"</s>", 2})},
                          {"cls", Json::array({"<s>", 0})}}},
  };
  auto loads = [](const Json& json) {
    auto tokenizer = Tokenizer::from_json(json.dump());
    EXPECT_TRUE(tokenizer.ok()) << tokenizer.error().message;
    if (tokenizer.ok()) {
      auto ids = tokenizer->encode("Ｈｅｌｌｏ,  wörld 42 <mask> 知识库");
      EXPECT_TRUE(ids.ok());
      if (ids.ok()) EXPECT_EQ(ids->front(), 0);
    }
  };
  for (const auto& [name, normalizer] : normalizers) {
    SCOPED_TRACE("normalizer " + name);
    Json json = shipped_json();
    json["normalizer"] = normalizer;
    loads(json);
  }
  for (const auto& [name, pre] : pre_tokenizers) {
    SCOPED_TRACE("pre-tokenizer " + name);
    Json json = shipped_json();
    json["pre_tokenizer"] = pre;
    loads(json);
  }
  for (const auto& [name, post] : post_processors) {
    SCOPED_TRACE("post-processor " + name);
    Json json = shipped_json();
    json["post_processor"] = post;
    loads(json);
  }
  for (bool byte_fallback : {false, true}) {
    SCOPED_TRACE(byte_fallback ? "Unigram with byte fallback" : "Unigram without byte fallback");
    Json json = shipped_json();
    json["model"]["byte_fallback"] = byte_fallback;
    loads(json);
  }
}

// The fixture's table also carries SentencePiece's own ids, on the model the file was
// converted from, where they differ from the library's. They differ exactly where one of two
// reasons applies:
//  - the text holds, once NFKC-normalized, the text of an added token (<s>, </s>, <pad>,
//    <unk>, <mask>): the library takes it as that token (or, from full-width forms such as
//    "＜ｓ＞", as the vocabulary's piece of that text), SentencePiece as plain characters;
//  - the text ends with white space once NFKC-normalized: SentencePiece drops it, while the
//    library's Replace step only shortens the run to one space, which becomes a last "▁".
// Runs of white space inside a text are one space to both, and leading white space is one
// "▁" to both, so those agree.
TEST(TokenizerOracle, SentencePieceDiffersExactlyOnAddedTokensAndTrailingSpace) {
  const Json& shipped = oracle()["variants"][0];
  ASSERT_EQ(shipped["patch"], Json::object());
  const icu::Normalizer2* nfkc = nullptr;
  UErrorCode status = U_ZERO_ERROR;
  nfkc = icu::Normalizer2::getNFKCInstance(status);
  ASSERT_TRUE(U_SUCCESS(status));
  std::size_t differing = 0;
  for (const Json& c : shipped["cases"]) {
    const std::string text = c["text"].get<std::string>();
    SCOPED_TRACE(shown(text));
    std::string folded;
    nfkc->normalize(icu::UnicodeString::fromUTF8(text), status).toUTF8String(folded);
    ASSERT_TRUE(U_SUCCESS(status));
    bool added_token = false;
    for (const char* token : {"<s>", "</s>", "<pad>", "<unk>", "<mask>"}) {
      added_token = added_token || folded.find(token) != std::string::npos;
    }
    const icu::UnicodeString units = icu::UnicodeString::fromUTF8(folded);
    const bool trailing_space = !units.isEmpty() && u_isUWhiteSpace(units.char32At(units.length() - 1));
    const bool differs = c.contains("sentencepiece_ids");
    EXPECT_EQ(differs, added_token || trailing_space)
        << "SentencePiece: " << (differs ? c["sentencepiece_ids"].dump() : c["ids"].dump())
        << "\nlibrary: " << c["ids"].dump();
    differing += differs ? 1 : 0;
  }
  // Both kinds are in the table.
  EXPECT_GT(differing, 50u);
}

// A charsmap is read from the file as it is: a trie of arbitrary units must only ever lead
// to "no rule", never to a read outside it.
TEST(TokenizerFile, ACharsmapOfArbitraryUnitsNormalizesWithoutStrayReads) {
  std::mt19937 random(20240611);
  for (int round = 0; round < 50; ++round) {
    std::string blob = std::string("\x00\x01\x00\x00", 4);  // 256 bytes of trie
    for (int i = 0; i < 256; ++i) blob += static_cast<char>(random() & 0xFF);
    blob += std::string("x\0y\0", 4);
    Json json = shipped_json();
    json["normalizer"]["normalizers"][0]["precompiled_charsmap"] = base64(blob);
    auto tokenizer = Tokenizer::from_json(json.dump());
    ASSERT_TRUE(tokenizer.ok()) << tokenizer.error().message;
    for (const char* text : {"hello world", "知识库 ｶﾞ e\u0301", "\x01\x7f abc"}) {
      EXPECT_TRUE(tokenizer->encode(text).ok());
    }
  }
}

TEST(TokenizerEncode, CutsTheTextNotTheSpecialTokens) {
  const Tokenizer tokenizer = shipped();
  auto whole = tokenizer.encode("知识库 search 把文档切分成片段");
  ASSERT_TRUE(whole.ok());
  ASSERT_GT(whole->size(), 6u);
  for (std::size_t limit : {2u, 3u, 6u}) {
    SCOPED_TRACE(limit);
    auto cut = tokenizer.encode("知识库 search 把文档切分成片段", limit);
    ASSERT_TRUE(cut.ok()) << cut.error().message;
    std::vector<std::int64_t> expected(whole->begin(), whole->begin() + static_cast<std::ptrdiff_t>(limit - 1));
    expected.push_back(2);
    EXPECT_EQ(*cut, expected);
  }
  auto roomless = tokenizer.encode("text", 1);
  ASSERT_FALSE(roomless.ok());
  EXPECT_EQ(roomless.error().message, "a limit of 1 tokens leaves no room for the 2 special tokens");
  auto loose = tokenizer.encode("text", 1000);
  ASSERT_TRUE(loose.ok());
  EXPECT_EQ(*loose, *tokenizer.encode("text"));
}

// The hub's files follow the charsmap with a Replace that shortens runs of spaces; without
// it the library gives a lone "▁" (id 4) for the second space. Ids as the library gives them.
TEST(TokenizerEncode, TheReplaceStepOfTheHubsFilesShortensRunsOfSpaces) {
  EXPECT_EQ(*shipped().encode("a  b"), (std::vector<std::int64_t>{0, 12, 38, 2}));
  Json without = shipped_json();
  without["normalizer"]["normalizers"].erase(1);
  auto tokenizer = Tokenizer::from_json(without.dump());
  ASSERT_TRUE(tokenizer.ok()) << tokenizer.error().message;
  EXPECT_EQ(*tokenizer->encode("a  b"), (std::vector<std::int64_t>{0, 12, 4, 38, 2}));
}

TEST(TokenizerEncode, RefusesTextThatIsNotUtf8) {
  const Tokenizer tokenizer = shipped();
  for (std::string text : {std::string("\xff"), std::string("ok \xe4\xb8"), std::string("\xc0\xaf"),
                           std::string("\xed\xa0\x80")}) {
    auto ids = tokenizer.encode(text);
    ASSERT_FALSE(ids.ok());
    EXPECT_EQ(ids.error().message, "the text is not valid UTF-8");
  }
}

TEST(TokenizerEncode, LooksUpAddedTokensAndPieces) {
  const Tokenizer tokenizer = shipped();
  EXPECT_EQ(tokenizer.vocab_size(), 902u);
  EXPECT_EQ(tokenizer.token_id("<pad>"), 1);
  EXPECT_EQ(tokenizer.token_id("<mask>"), 901);
  EXPECT_EQ(tokenizer.token_id("\xe2\x96\x81"), 4);
  EXPECT_EQ(tokenizer.token_id("no such piece"), std::nullopt);
  EXPECT_EQ(tokenizer.token_id(""), std::nullopt);
}

}  // namespace
}  // namespace tavren
