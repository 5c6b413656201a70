#include "service/embedding_runner.hpp"

#include <sched.h>

#include <algorithm>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

namespace tavren {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kHiddenState = "last_hidden_state";

Result<Json> read_object(std::string_view file, std::string_view bytes) {
  Json json;
  try {
    json = Json::parse(bytes.begin(), bytes.end());
  } catch (const Json::exception& e) {
    return fail(std::string(file) + ": not valid JSON: " + e.what());
  }
  if (!json.is_object()) return fail(std::string(file) + ": not a JSON object");
  return json;
}

// special_tokens_map.json gives a token either as its text or as {"content": text, ...}.
Result<std::int64_t> pad_token_id(const Json& special_tokens, const Tokenizer& tokenizer) {
  constexpr std::string_view kFile = "special_tokens_map.json";
  auto pad = special_tokens.find("pad_token");
  if (pad == special_tokens.end()) return fail(std::string(kFile) + ": no \"pad_token\"");
  const Json* content = &*pad;
  if (pad->is_object()) {
    auto inner = pad->find("content");
    content = inner == pad->end() ? nullptr : &*inner;
  }
  if (content == nullptr || !content->is_string()) {
    return fail(std::string(kFile) + ": \"pad_token\" is neither a text nor {\"content\": text}");
  }
  const std::string& text = content->get_ref<const std::string&>();
  auto id = tokenizer.token_id(text);
  if (!id) {
    return fail(std::string(kFile) + ": pad_token \"" + text + "\" is no token of tokenizer.json");
  }
  return *id;
}

// Built piecewise: GCC 12 misreads `"\"" + std::string(...)` as an overlapping copy.
std::string in_quotes(std::string_view text) {
  std::string out(1, '"');
  out += text;
  out += '"';
  return out;
}

}  // namespace

int OnnxEmbeddingRunner::default_intra_op_threads() {
  // The affinity mask is what the process may really run on (taskset, cgroup cpusets);
  // the online count is the fallback where it cannot be read.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const unsigned online = std::thread::hardware_concurrency();
  return online == 0 ? 1 : static_cast<int>(online);
}

OnnxEmbeddingRunner::OnnxEmbeddingRunner(Tokenizer tokenizer, EmbeddingRunnerOptions options)
    : tokenizer_(std::move(tokenizer)), options_(options) {}

Result<std::unique_ptr<OnnxEmbeddingRunner>> OnnxEmbeddingRunner::create(
    const EmbeddingModelFiles& files, const EmbeddingRunnerOptions& options) {
  if (options.max_length == 0 || options.batch_size == 0) {
    return fail("the maximum length and the batch size must be at least 1");
  }
  if (options.intra_op_threads < 0) return fail("the intra-op thread count cannot be negative");
  auto tokenizer = Tokenizer::from_json(files.tokenizer_json);
  if (!tokenizer) return fail("tokenizer.json: " + tokenizer.error().message);
  TAVREN_TRY(read_object("config.json", files.config_json));
  TAVREN_TRY(read_object("tokenizer_config.json", files.tokenizer_config_json));
  TAVREN_TRY_ASSIGN(Json special_tokens,
                    read_object("special_tokens_map.json", files.special_tokens_map_json));
  TAVREN_TRY_ASSIGN(std::int64_t pad_id, pad_token_id(special_tokens, *tokenizer));

  std::unique_ptr<OnnxEmbeddingRunner> runner(
      new OnnxEmbeddingRunner(std::move(tokenizer).value(), options));
  runner->pad_id_ = pad_id;
  TAVREN_TRY_ASSIGN(runner->env_, ort::create_env());
  // One session serves every call in turn, so it may take all the process's CPUs for each.
  // The count is always given: left at 0 the runtime picks the machine's physical cores and
  // pins a thread to each, which fits a process confined by taskset or a cpuset badly and
  // lets other work on one core stall every operator. Operators run one after another (no
  // inter-op pool): an encoder's graph is a chain.
  const int threads = options.intra_op_threads > 0 ? options.intra_op_threads
                                                   : default_intra_op_threads();
  TAVREN_TRY_ASSIGN(ort::SessionOptions session_options,
                    ort::create_session_options({.intra_op_threads = threads,
                                                 .inter_op_threads = 1,
                                                 .optimization = ort::ORT_ENABLE_ALL,
                                                 .execution_mode = ort::ORT_SEQUENTIAL}));
  TAVREN_TRY_ASSIGN(runner->session_,
                    ort::create_session(runner->env_, std::as_bytes(std::span(files.onnx)),
                                        session_options));
  TAVREN_TRY_ASSIGN(runner->memory_, ort::create_cpu_memory_info());

  const ort::Session& session = runner->session_;
  TAVREN_TRY_ASSIGN(std::size_t inputs, ort::input_count(session));
  for (std::size_t i = 0; i < inputs; ++i) {
    TAVREN_TRY_ASSIGN(std::string name, ort::input_name(session, i));
    Feed feed;
    if (name == "input_ids") {
      feed = Feed::kIds;
    } else if (name == "attention_mask") {
      feed = Feed::kMask;
    } else if (name == "token_type_ids") {
      feed = Feed::kTypes;
    } else {
      return fail("the graph takes input " + in_quotes(name) +
                  ", which this runner cannot feed (it feeds input_ids, attention_mask and "
                  "token_type_ids)");
    }
    TAVREN_TRY_ASSIGN(ort::TensorShape shape, ort::input_shape(session, i));
    if (shape.element_type != ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 || shape.dims.size() != 2) {
      return fail("the graph's input " + in_quotes(name) + " is not an int64 [batch, sequence] tensor");
    }
    runner->input_names_.push_back(std::move(name));
    runner->feeds_.push_back(feed);
  }
  for (Feed required : {Feed::kIds, Feed::kMask}) {
    if (std::find(runner->feeds_.begin(), runner->feeds_.end(), required) == runner->feeds_.end()) {
      return fail(std::string("the graph takes no ") +
                  (required == Feed::kIds ? "\"input_ids\"" : "\"attention_mask\""));
    }
  }

  TAVREN_TRY_ASSIGN(std::size_t outputs, ort::output_count(session));
  if (outputs == 0) return fail("the graph has no output");
  std::size_t pooled = 0;
  for (std::size_t i = 0; i < outputs; ++i) {
    TAVREN_TRY_ASSIGN(std::string name, ort::output_name(session, i));
    if (name == kHiddenState) {
      pooled = i;
      break;
    }
  }
  TAVREN_TRY_ASSIGN(runner->output_name_, ort::output_name(session, pooled));
  TAVREN_TRY_ASSIGN(ort::TensorShape shape, ort::output_shape(session, pooled));
  if (shape.element_type != ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || shape.dims.size() != 3) {
    return fail("the graph's output " + in_quotes(runner->output_name_) +
                " is not a float [batch, sequence, dimension] tensor");
  }
  return runner;
}

Result<std::vector<std::vector<float>>> OnnxEmbeddingRunner::embed(
    std::span<const std::string> texts) {
  std::vector<std::vector<float>> vectors;
  vectors.reserve(texts.size());
  for (std::size_t begin = 0; begin < texts.size(); begin += options_.batch_size) {
    const std::size_t count = std::min(options_.batch_size, texts.size() - begin);
    TAVREN_TRY(embed_batch(texts.subspan(begin, count), vectors));
  }
  return vectors;
}

Result<void> OnnxEmbeddingRunner::embed_batch(std::span<const std::string> texts,
                                              std::vector<std::vector<float>>& out) {
  std::vector<std::vector<std::int64_t>> encoded;
  encoded.reserve(texts.size());
  std::size_t longest = 1;
  for (const std::string& text : texts) {
    TAVREN_TRY_ASSIGN(auto ids, tokenizer_.encode(text, options_.max_length));
    longest = std::max(longest, ids.size());
    encoded.push_back(std::move(ids));
  }

  const std::size_t batch = texts.size();
  std::vector<std::int64_t> ids(batch * longest, pad_id_);
  std::vector<std::int64_t> mask(batch * longest, 0);
  std::vector<std::int64_t> types(batch * longest, 0);
  for (std::size_t row = 0; row < batch; ++row) {
    std::copy(encoded[row].begin(), encoded[row].end(), ids.begin() + row * longest);
    std::fill_n(mask.begin() + row * longest, encoded[row].size(), 1);
  }
  const std::int64_t dims[] = {static_cast<std::int64_t>(batch),
                               static_cast<std::int64_t>(longest)};
  std::vector<ort::Value> inputs;
  for (Feed feed : feeds_) {
    std::vector<std::int64_t>& data = feed == Feed::kIds ? ids : feed == Feed::kMask ? mask : types;
    TAVREN_TRY_ASSIGN(ort::Value value, ort::create_tensor(memory_, std::span(data), dims));
    inputs.push_back(std::move(value));
  }
  const std::string output_names[] = {output_name_};
  TAVREN_TRY_ASSIGN(std::vector<ort::Value> outputs,
                    ort::run(session_, input_names_, inputs, output_names));

  ort::Value& hidden = outputs.front();
  TAVREN_TRY_ASSIGN(ort::TensorShape shape, ort::tensor_shape(hidden));
  if (shape.dims.size() != 3 || shape.dims[0] != static_cast<std::int64_t>(batch) ||
      shape.dims[1] < 1 || shape.dims[2] < 1) {
    return fail("the graph's output " + in_quotes(output_name_) + " came back in a shape other than [" +
                std::to_string(batch) + ", sequence, dimension]");
  }
  TAVREN_TRY_ASSIGN(std::span<float> data, ort::float_data(hidden));
  const auto sequence = static_cast<std::size_t>(shape.dims[1]);
  const auto dimension = static_cast<std::size_t>(shape.dims[2]);
  if (data.size() < batch * sequence * dimension) {
    return fail("the graph's output " + in_quotes(output_name_) + " holds too few values");
  }
  for (std::size_t row = 0; row < batch; ++row) {
    const float* first = data.data() + row * sequence * dimension;
    out.emplace_back(first, first + dimension);
  }
  return {};
}

}  // namespace tavren
