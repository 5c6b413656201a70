#include "service/embedding.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Vectors = std::vector<std::vector<float>>;
using test_support::read_file_or_throw;
using test_support::TempDir;
using test_support::write_file;

const fs::path kFixtures = fs::path(TAVREN_SOURCE_DIR) / "tests/fixtures/model";
const fs::path kModel = kFixtures / "xlmr-tiny";
const fs::path kTokenTypesModel = kFixtures / "xlmr-tiny-token-types";

const char* const kJsonFiles[] = {"tokenizer.json", "config.json", "special_tokens_map.json",
                                  "tokenizer_config.json"};
constexpr const char* kNoGraph =
    "单文件 ONNX 未找到(model.onnx 或 onnx/model_int8.onnx 或 onnx/model.onnx): ";
constexpr const char* kNotFound = "No such file or directory (os error 2)";
constexpr const char* kIsDirectory = "Is a directory (os error 21)";

// A model directory of the four JSON files of the fixture and, when given, a graph file.
fs::path json_only_dir(const TempDir& temp, const std::string& name = "model") {
  const fs::path dir = temp / name;
  fs::create_directories(dir);
  for (const char* file : kJsonFiles) fs::copy_file(kModel / file, dir / file);
  return dir;
}

fs::path fixture_dir_copy(const TempDir& temp, const std::string& name = "model") {
  const fs::path dir = json_only_dir(temp, name);
  fs::copy_file(kModel / "model.onnx", dir / "model.onnx");
  return dir;
}

std::shared_ptr<EmbeddingModel> load_or_die(const fs::path& dir) {
  auto model = EmbeddingModel::load(dir, "bge-m3");
  if (!model) throw std::runtime_error(model.error().message);
  return *model;
}

const std::shared_ptr<EmbeddingModel>& fixture_model() {
  static const std::shared_ptr<EmbeddingModel> model = load_or_die(kModel);
  return model;
}

// The fixture model's files as a runner takes them.
EmbeddingModelFiles fixture_model_files() {
  return {read_file_or_throw(kModel / "model.onnx"), read_file_or_throw(kModel / "tokenizer.json"),
          read_file_or_throw(kModel / "config.json"),
          read_file_or_throw(kModel / "special_tokens_map.json"),
          read_file_or_throw(kModel / "tokenizer_config.json")};
}

Vectors embed_or_die(const EmbeddingModel& model, const std::vector<std::string>& texts) {
  auto vectors = model.embed_batch(texts);
  if (!vectors) throw std::runtime_error(vectors.error().message);
  return *vectors;
}

double length_of(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return std::sqrt(sum);
}

void expect_near(const std::vector<float>& actual, const std::vector<float>& expected,
                 double tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
  }
}

std::vector<float> normalized(std::vector<float> v) {
  double length = length_of(v);
  for (float& x : v) x = static_cast<float>(x / length);
  return v;
}

// --- vectors of the fixture graphs -------------------------------------------------------

// The graphs' first-token vectors, computed apart with numpy, pin down both the pooling
// (position 0 of the pooled output, not the graph's other output) and the token ids fed.
TEST(EmbeddingModelVectors, EqualTheFirstTokenVectorsComputedApart) {
  const Json oracle = Json::parse(read_file_or_throw(kFixtures / "embedding-oracle.json"));
  struct Case {
    fs::path dir;
    const char* key;
  };
  const Case cases[] = {{kModel, "last_hidden_state_cls"},
                        {kTokenTypesModel, "token_embeddings_cls"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir.filename().string());
    auto model = load_or_die(c.dir);
    EXPECT_EQ(model->name(), "bge-m3");
    std::vector<std::string> texts;
    for (const Json& item : oracle["cases"]) texts.push_back(item["text"].get<std::string>());
    const Vectors vectors = embed_or_die(*model, texts);
    ASSERT_EQ(vectors.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(texts[i].substr(0, 40));
      auto expected = oracle["cases"][i][c.key].get<std::vector<float>>();
      expect_near(vectors[i], normalized(expected), 2e-6);
    }
  }
}

TEST(EmbeddingModelVectors, AreUnitLengthAndTheSameOnEveryCall) {
  const std::vector<std::string> texts = {"hello world", "知识库", "", "   ", "😀", "<mask>"};
  const Vectors first = embed_or_die(*fixture_model(), texts);
  const Vectors second = embed_or_die(*fixture_model(), texts);
  ASSERT_EQ(first.size(), texts.size());
  EXPECT_EQ(first, second);
  for (const auto& v : first) {
    EXPECT_EQ(v.size(), 32u);
    EXPECT_NEAR(length_of(v), 1.0, 1e-6);
  }
  EXPECT_NE(first[0], first[1]);
}

// Padding a text to a longer neighbour's length, or running it in another batch, must not
// move its vector: the mask has to hide the padding from the graph.
TEST(EmbeddingModelVectors, DoNotDependOnTheBatchOrItsPadding) {
  const std::string short_text = "知识库";
  const std::string long_text = "The knowledge server splits every uploaded document into chunks.";
  const std::vector<float> alone = embed_or_die(*fixture_model(), {short_text})[0];
  const std::vector<float> long_alone = embed_or_die(*fixture_model(), {long_text})[0];
  for (const auto& batch : std::vector<std::vector<std::string>>{
           {short_text, long_text}, {long_text, short_text}, {long_text, long_text, short_text}}) {
    const Vectors vectors = embed_or_die(*fixture_model(), batch);
    ASSERT_EQ(vectors.size(), batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      expect_near(vectors[i], batch[i] == short_text ? alone : long_alone, 1e-6);
    }
  }

  // A runner that splits the same texts over several runs gives the same vectors in order.
  auto runner =
      OnnxEmbeddingRunner::create(fixture_model_files(), {.max_length = 512, .batch_size = 2});
  ASSERT_TRUE(runner.ok()) << runner.error().message;
  auto model = EmbeddingModel::with_runner("bge-m3", std::move(runner).value());
  std::vector<std::string> five = {short_text, long_text, "a", short_text, long_text};
  const Vectors split = embed_or_die(*model, five);
  ASSERT_EQ(split.size(), five.size());
  for (std::size_t i = 0; i < five.size(); ++i) {
    SCOPED_TRACE(i);
    expect_near(split[i], embed_or_die(*fixture_model(), {five[i]})[0], 1e-6);
  }
}

// The graph averages over every token it is fed, so anything past the limit that reached it
// would move the vector.
TEST(EmbeddingModelVectors, IgnoreWhateverFollowsThe512thToken) {
  std::string head;
  for (int i = 0; i < 200; ++i) head += "知识库 search ";
  auto runner = OnnxEmbeddingRunner::create(fixture_model_files());
  ASSERT_TRUE(runner.ok()) << runner.error().message;
  auto untruncated = (*runner)->tokenizer().encode(head);
  ASSERT_TRUE(untruncated.ok());
  ASSERT_GT(untruncated->size(), 600u) << "the common head must pass the limit by itself";

  const Vectors vectors = embed_or_die(
      *fixture_model(), {head + "one ending", head + "一个完全不同的结尾", "x" + head});
  expect_near(vectors[0], vectors[1], 1e-6);
  EXPECT_GT(std::abs(vectors[0][0] - vectors[2][0]) + std::abs(vectors[0][1] - vectors[2][1]), 1e-4)
      << "texts that differ within the limit must differ";
}

TEST(EmbeddingModelVectors, QueryIsTheBatchOfOne) {
  auto query = fixture_model()->embed_query("知识库 search");
  ASSERT_TRUE(query.ok()) << query.error().message;
  EXPECT_EQ(*query, embed_or_die(*fixture_model(), {"知识库 search"})[0]);
}

TEST(EmbeddingModelVectors, TextThatIsNotUtf8FailsAndLeavesTheModelUsable) {
  auto vectors = fixture_model()->embed_batch(std::vector<std::string>{"ok", "bad \xff byte"});
  ASSERT_FALSE(vectors.ok());
  EXPECT_EQ(vectors.error().message, "the text is not valid UTF-8");
  EXPECT_TRUE(fixture_model()->embed_batch(std::vector<std::string>{"ok"}).ok());
}

// --- loading -----------------------------------------------------------------------------

TEST(EmbeddingModelLoad, FailsWithTheMessageOfTheFirstFileThatCannotBeRead) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string message;
  };
  auto remove = [](std::vector<std::string> names) {
    return [names](const fs::path& dir) {
      for (const auto& n : names) fs::remove(dir / n);
    };
  };
  const Case cases[] = {
      {"no graph", remove({"model.onnx"}), std::string(kNoGraph) + kNotFound},
      {"no graph and no JSON", remove({"model.onnx", "tokenizer.json", "config.json"}),
       std::string(kNoGraph) + kNotFound},
      {"every graph name a directory",
       [](const fs::path& dir) {
         fs::remove(dir / "model.onnx");
         fs::create_directories(dir / "model.onnx");
         fs::create_directories(dir / "onnx/model_int8.onnx");
         fs::create_directories(dir / "onnx/model.onnx");
       },
       std::string(kNoGraph) + kIsDirectory},
      {"the last graph name missing, the others directories",
       [](const fs::path& dir) {
         fs::remove(dir / "model.onnx");
         fs::create_directories(dir / "model.onnx");
         fs::create_directories(dir / "onnx/model_int8.onnx");
       },
       std::string(kNoGraph) + kNotFound},
      {"no tokenizer.json", remove({"tokenizer.json"}),
       std::string("tokenizer.json: ") + kNotFound},
      {"no tokenizer.json and no config.json", remove({"config.json", "tokenizer.json"}),
       std::string("tokenizer.json: ") + kNotFound},
      {"no config.json", remove({"config.json"}), std::string("config.json: ") + kNotFound},
      {"no special_tokens_map.json", remove({"special_tokens_map.json", "tokenizer_config.json"}),
       std::string("special_tokens_map.json: ") + kNotFound},
      {"no tokenizer_config.json", remove({"tokenizer_config.json"}),
       std::string("tokenizer_config.json: ") + kNotFound},
      {"tokenizer.json a directory",
       [](const fs::path& dir) {
         fs::remove(dir / "tokenizer.json");
         fs::create_directory(dir / "tokenizer.json");
       },
       std::string("tokenizer.json: ") + kIsDirectory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path dir = fixture_dir_copy(temp);
    c.damage(dir);
    auto model = EmbeddingModel::load(dir, "bge-m3");
    ASSERT_FALSE(model.ok());
    EXPECT_EQ(model.error().message, c.message);
  }
  auto missing = EmbeddingModel::load("/nonexistent/tavren-model", "bge-m3");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, std::string(kNoGraph) + kNotFound);
}

TEST(EmbeddingModelLoad, RefusesFilesTheRunnerCannotUse) {
  struct Case {
    const char* name;
    const char* file;
    std::string content;
    std::string message;  // whole, or the beginning when `prefix`
    bool prefix;
  };
  const std::string tokenizer = read_file_or_throw(kModel / "tokenizer.json");
  const Case cases[] = {
      {"tokenizer.json cut short", "tokenizer.json", tokenizer.substr(0, tokenizer.size() / 2),
       "tokenizer.json: not valid JSON: ", true},
      {"tokenizer.json with another model", "tokenizer.json",
       R"({"model": {"type": "BPE", "vocab": {}, "merges": []}})",
       "tokenizer.json: model: unsupported type \"BPE\"", false},
      {"config.json not JSON", "config.json", "{\"hidden_size\": ", "config.json: not valid JSON: ",
       true},
      {"config.json a list", "config.json", "[]", "config.json: not a JSON object", false},
      {"tokenizer_config.json not JSON", "tokenizer_config.json", "",
       "tokenizer_config.json: not valid JSON: ", true},
      {"no pad_token", "special_tokens_map.json", R"({"bos_token": "<s>"})",
       "special_tokens_map.json: no \"pad_token\"", false},
      {"pad_token of a number", "special_tokens_map.json", R"({"pad_token": 1})",
       "special_tokens_map.json: \"pad_token\" is neither a text nor {\"content\": text}", false},
      {"pad_token that is no token", "special_tokens_map.json",
       R"({"pad_token": {"content": "[PAD]"}})",
       "special_tokens_map.json: pad_token \"[PAD]\" is no token of tokenizer.json", false},
      {"graph of garbage", "model.onnx", "this is no graph", "ONNX Runtime: ", true},
      {"graph with a position_ids input", "model.onnx",
       read_file_or_throw(kFixtures / "graphs/position-ids-input.onnx"),
       "the graph takes input \"position_ids\", which this runner cannot feed (it feeds "
       "input_ids, attention_mask and token_type_ids)",
       false},
      {"graph with a float mask", "model.onnx",
       read_file_or_throw(kFixtures / "graphs/float-attention-mask.onnx"),
       "the graph's input \"attention_mask\" is not an int64 [batch, sequence] tensor", false},
      {"graph without a sequence axis", "model.onnx",
       read_file_or_throw(kFixtures / "graphs/rank-two-output.onnx"),
       "the graph's output \"last_hidden_state\" is not a float [batch, sequence, dimension] "
       "tensor",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path dir = fixture_dir_copy(temp);
    write_file(dir / c.file, c.content);
    auto model = EmbeddingModel::load(dir, "bge-m3");
    ASSERT_FALSE(model.ok());
    if (c.prefix) {
      EXPECT_TRUE(model.error().message.starts_with(c.message)) << model.error().message;
      EXPECT_GT(model.error().message.size(), c.message.size());
    } else {
      EXPECT_EQ(model.error().message, c.message);
    }
  }
}

TEST(EmbeddingModelLoad, PadTokenMayBeGivenAsAnObject) {
  TempDir temp;
  const fs::path dir = fixture_dir_copy(temp);
  write_file(dir / "special_tokens_map.json", R"({"pad_token": {"content": "<pad>", "lstrip": false}})");
  auto model = EmbeddingModel::load(dir, "bge-m3");
  ASSERT_TRUE(model.ok()) << model.error().message;
  EXPECT_EQ(embed_or_die(**model, {"知识"}), embed_or_die(*fixture_model(), {"知识"}));
}

TEST(ReadOnnxModel, TakesTheFirstNameThatCanBeRead) {
  TempDir temp;
  const fs::path dir = temp / "model";
  write_file(dir / "model.onnx", "top");
  write_file(dir / "onnx/model_int8.onnx", "int8");
  write_file(dir / "onnx/model.onnx", "full");
  const char* expected[] = {"top", "int8", "full"};
  const char* names[] = {"model.onnx", "onnx/model_int8.onnx", "onnx/model.onnx"};
  for (int i = 0; i < 3; ++i) {
    auto bytes = read_onnx_model(dir);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message;
    EXPECT_EQ(*bytes, expected[i]);
    // What cannot be read is passed over, whether a directory or a dangling link.
    fs::remove(dir / names[i]);
    if (i == 0) fs::create_directory(dir / names[i]);
    if (i == 1) fs::create_symlink(dir / "gone", dir / names[i]);
  }
  auto none = read_onnx_model(dir);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, std::string(kNoGraph) + kNotFound);
}

TEST(ReadModelFile, ReadsTheWholeFileOrNamesIt) {
  TempDir temp;
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  write_file(temp / "onnx/blob.bin", big);
  auto bytes = read_model_file(temp.path(), "onnx/blob.bin");
  ASSERT_TRUE(bytes.ok()) << bytes.error().message;
  EXPECT_EQ(*bytes, big);
  auto missing = read_model_file(temp.path(), "config.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, std::string("config.json: ") + kNotFound);
}

// The loader uses the first graph it can read, not the first one that works.
TEST(EmbeddingModelLoad, UsesTheFallbackGraphsOnlyWhenTheEarlierOnesCannotBeRead) {
  {
    TempDir temp;
    const fs::path dir = json_only_dir(temp);
    fs::create_directory(dir / "model.onnx");
    fs::create_directories(dir / "onnx");
    fs::copy_file(kModel / "model.onnx", dir / "onnx/model_int8.onnx");
    write_file(dir / "onnx/model.onnx", "not a graph");
    auto model = EmbeddingModel::load(dir, "bge-m3");
    ASSERT_TRUE(model.ok()) << model.error().message;
    EXPECT_EQ(embed_or_die(**model, {"知识"}), embed_or_die(*fixture_model(), {"知识"}));
  }
  {
    TempDir temp;
    const fs::path dir = json_only_dir(temp);
    write_file(dir / "model.onnx", "not a graph");
    fs::create_directories(dir / "onnx");
    fs::copy_file(kModel / "model.onnx", dir / "onnx/model.onnx");
    auto model = EmbeddingModel::load(dir, "bge-m3");
    ASSERT_FALSE(model.ok());
    EXPECT_TRUE(model.error().message.starts_with("ONNX Runtime: ")) << model.error().message;
  }
}

TEST(ModelDirComplete, NeedsAGraphAndAllFourJsonFilesAsRegularFiles) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    bool complete;
  };
  auto graph_at = [](const char* name) {
    return [name](const fs::path& dir) { write_file(dir / name, "g"); };
  };
  std::vector<Case> cases = {
      {"model.onnx", graph_at("model.onnx"), true},
      {"onnx/model_int8.onnx", graph_at("onnx/model_int8.onnx"), true},
      {"onnx/model.onnx", graph_at("onnx/model.onnx"), true},
      {"no graph", [](const fs::path&) {}, false},
      {"graph names all directories",
       [](const fs::path& dir) {
         fs::create_directories(dir / "model.onnx");
         fs::create_directories(dir / "onnx/model_int8.onnx");
         fs::create_directories(dir / "onnx/model.onnx");
       },
       false},
      {"model.onnx a directory, onnx/model.onnx a file",
       [](const fs::path& dir) {
         fs::create_directories(dir / "model.onnx");
         write_file(dir / "onnx/model.onnx", "g");
       },
       true},
      {"model.onnx a link to a file",
       [](const fs::path& dir) {
         write_file(dir / "../elsewhere.onnx", "g");
         fs::create_symlink("../elsewhere.onnx", dir / "model.onnx");
       },
       true},
      {"model.onnx a dangling link",
       [](const fs::path& dir) { fs::create_symlink("../gone.onnx", dir / "model.onnx"); }, false},
  };
  for (const char* json : kJsonFiles) {
    cases.push_back({json, [json](const fs::path& dir) {
                       write_file(dir / "model.onnx", "g");
                       fs::remove(dir / json);
                     },
                     false});
  }
  cases.push_back({"tokenizer.json a directory", [](const fs::path& dir) {
                     write_file(dir / "model.onnx", "g");
                     fs::remove(dir / "tokenizer.json");
                     fs::create_directory(dir / "tokenizer.json");
                   },
                   false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path dir = json_only_dir(temp);
    c.arrange(dir);
    EXPECT_EQ(model_dir_complete(dir), c.complete);
  }
  TempDir temp;
  EXPECT_FALSE(model_dir_complete(temp / "missing"));
  EXPECT_TRUE(model_dir_complete(kModel));
  EXPECT_TRUE(model_dir_complete(kTokenTypesModel)) << "its JSON files are links";
  // The directory itself may be reached through a link.
  fs::create_directory_symlink(kModel, temp / "link");
  EXPECT_TRUE(model_dir_complete(temp / "link"));
}

// --- the model over a runner of the test's ---------------------------------------------

class ScriptedRunner final : public TextEmbeddingRunner {
 public:
  using Script = std::function<Result<Vectors>(std::span<const std::string>)>;
  ScriptedRunner(Script script, std::atomic<int>* calls) : script_(std::move(script)), calls_(calls) {}
  Result<Vectors> embed(std::span<const std::string> texts) override {
    ++*calls_;
    return script_(texts);
  }

 private:
  Script script_;
  std::atomic<int>* calls_;
};

std::shared_ptr<EmbeddingModel> scripted(ScriptedRunner::Script script, std::atomic<int>* calls) {
  return EmbeddingModel::with_runner("bge-m3", std::make_unique<ScriptedRunner>(std::move(script), calls));
}

const std::vector<std::string> kOneText = {"text"};

TEST(EmbeddingModelBatch, AnEmptyListNeverReachesTheRunner) {
  std::atomic<int> calls = 0;
  auto model = scripted([](auto) -> Result<Vectors> { throw std::logic_error("called"); }, &calls);
  auto vectors = model->embed_batch(std::vector<std::string>{});
  ASSERT_TRUE(vectors.ok());
  EXPECT_TRUE(vectors->empty());
  EXPECT_EQ(calls, 0);
}

// Single precision throughout: a vector whose squares underflow to zero in float stays as
// it is, though double precision would scale it to unit length.
TEST(EmbeddingModelBatch, NormalisesEachVectorInSinglePrecision) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> in;
    std::vector<float> out;
  };
  const Case cases[] = {
      {"3-4-5", {3.0f, -4.0f}, {0.6f, -0.8f}},
      {"already unit", {0.0f, 1.0f, 0.0f}, {0.0f, 1.0f, 0.0f}},
      {"zeros stay zeros", {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
      {"squares underflow", {1e-30f, 1e-30f}, {1e-30f, 1e-30f}},
      {"empty", {}, {}},
  };
  std::atomic<int> calls = 0;
  std::vector<std::vector<float>> inputs;
  for (const Case& c : cases) inputs.push_back(c.in);
  inputs.push_back({nan, 1.0f});
  auto model = scripted([&](auto) -> Result<Vectors> { return inputs; }, &calls);
  auto vectors = model->embed_batch(kOneText);
  ASSERT_TRUE(vectors.ok()) << vectors.error().message;
  ASSERT_EQ(vectors->size(), inputs.size()) << "the count is the runner's, not checked here";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ((*vectors)[i], cases[i].out);
  }
  EXPECT_TRUE(std::isnan(vectors->back()[0]));
  EXPECT_EQ(vectors->back()[1], 1.0f) << "a sum that is not a number leaves the vector alone";

  // Many components, each normalised vector of unit length within float rounding.
  std::vector<float> wide(1024);
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = std::sin(static_cast<float>(i)) * 40.0f;
  inputs = {wide};
  auto unit = model->embed_batch(kOneText);
  ASSERT_TRUE(unit.ok());
  EXPECT_NEAR(length_of((*unit)[0]), 1.0, 1e-6);
}

TEST(EmbeddingModelBatch, RunnerFailuresPassThroughAndLeaveTheModelUsable) {
  std::atomic<int> calls = 0;
  bool failing = true;
  auto model = scripted(
      [&](auto) -> Result<Vectors> {
        if (failing) return fail("ONNX Runtime: out of memory");
        return Vectors{{2.0f, 0.0f}};
      },
      &calls);
  auto failed = model->embed_batch(kOneText);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "ONNX Runtime: out of memory");
  failing = false;
  auto vectors = model->embed_batch(kOneText);
  ASSERT_TRUE(vectors.ok()) << vectors.error().message;
  EXPECT_EQ(*vectors, (Vectors{{1.0f, 0.0f}}));
}

TEST(EmbeddingModelBatch, AnExceptionUnderTheMutexBreaksTheModelForGood) {
  std::atomic<int> calls = 0;
  auto model = scripted([](auto) -> Result<Vectors> { throw std::runtime_error("runner died"); },
                        &calls);
  EXPECT_THROW((void)model->embed_batch(kOneText), std::runtime_error);
  EXPECT_EQ(calls, 1);
  for (int i = 0; i < 3; ++i) {
    auto vectors = model->embed_batch(kOneText);
    ASSERT_FALSE(vectors.ok());
    EXPECT_EQ(vectors.error().message, "embedding 模型锁已损坏");
    auto query = model->embed_query("text");
    ASSERT_FALSE(query.ok());
    EXPECT_EQ(query.error().message, "embedding 模型锁已损坏");
  }
  EXPECT_EQ(calls, 1) << "a broken model no longer calls its runner";
  EXPECT_TRUE(model->embed_batch(std::vector<std::string>{}).ok());
}

TEST(EmbeddingModelQuery, TakesTheLastVectorAndRefusesNone) {
  std::atomic<int> calls = 0;
  Vectors reply;
  std::vector<std::string> seen;
  auto model = scripted(
      [&](std::span<const std::string> texts) -> Result<Vectors> {
        seen.assign(texts.begin(), texts.end());
        return reply;
      },
      &calls);
  auto empty = model->embed_query("q");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "embedding 返回空向量");
  EXPECT_EQ(seen, std::vector<std::string>{"q"});
  reply = {{1.0f, 0.0f}, {0.0f, 3.0f}};
  auto last = model->embed_query("q");
  ASSERT_TRUE(last.ok()) << last.error().message;
  EXPECT_EQ(*last, (std::vector<float>{0.0f, 1.0f}));
}

TEST(EmbeddingModelBatch, CallsFromManyThreadsReachTheRunnerOneAtATime) {
  std::atomic<int> calls = 0;
  std::atomic<int> inside = 0;
  std::atomic<int> most_inside = 0;
  auto model = scripted(
      [&](auto) -> Result<Vectors> {
        int now = ++inside;
        int seen = most_inside.load();
        while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --inside;
        return Vectors{{1.0f}};
      },
      &calls);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(model->embed_batch(kOneText).ok());
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(calls, 160);
  EXPECT_EQ(most_inside, 1);
}

// --- runner threads ----------------------------------------------------------------------

// The default thread count is what the process may run on, not the machine's CPU count, so
// a server confined by taskset or a cpuset does not oversubscribe its share.
TEST(OnnxEmbeddingRunnerThreads, DefaultFollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) allowed.push_back(cpu);
  }
  EXPECT_EQ(OnnxEmbeddingRunner::default_intra_op_threads(), static_cast<int>(allowed.size()));
  for (std::size_t count : {std::size_t{1}, std::size_t{2}}) {
    if (count > allowed.size()) continue;
    SCOPED_TRACE(count);
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    for (std::size_t i = 0; i < count; ++i) CPU_SET(allowed[i], &fewer);
    ASSERT_EQ(::sched_setaffinity(0, sizeof fewer, &fewer), 0);
    EXPECT_EQ(OnnxEmbeddingRunner::default_intra_op_threads(), static_cast<int>(count));
    ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  }
}

// Each operator's work is split over the threads; how it is split must not move a vector.
TEST(OnnxEmbeddingRunnerThreads, AnyThreadCountGivesTheSameVectors) {
  const EmbeddingModelFiles files = fixture_model_files();
  const std::vector<std::string> texts = {"知识库", "The knowledge server splits documents.", "a"};
  const Vectors expected = embed_or_die(*fixture_model(), texts);
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    auto runner = OnnxEmbeddingRunner::create(files, {.intra_op_threads = threads});
    ASSERT_TRUE(runner.ok()) << runner.error().message;
    auto model = EmbeddingModel::with_runner("bge-m3", std::move(runner).value());
    const Vectors vectors = embed_or_die(*model, texts);
    ASSERT_EQ(vectors.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) expect_near(vectors[i], expected[i], 1e-6);
  }
  auto negative = OnnxEmbeddingRunner::create(files, {.intra_op_threads = -1});
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().message, "the intra-op thread count cannot be negative");
}

}  // namespace
}  // namespace tavren
