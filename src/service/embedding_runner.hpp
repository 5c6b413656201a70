// The text-embedding runner: a tokenizer and an ONNX Runtime session over an encoder graph,
// giving each text the output vector of its first token (CLS pooling).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/result.hpp"
#include "service/ort_api.hpp"
#include "service/tokenizer.hpp"

namespace tavren {

// What a runner is built from: the graph's bytes and those of the four JSON files that come
// with it, each as read from its file.
struct EmbeddingModelFiles {
  std::string onnx;
  std::string tokenizer_json;
  std::string config_json;
  std::string special_tokens_map_json;
  std::string tokenizer_config_json;
};

struct EmbeddingRunnerOptions {
  // Tokens per text, special tokens included; longer texts lose their end.
  std::size_t max_length = 512;
  // Texts per run of the graph; each run pads its texts to the longest of them.
  std::size_t batch_size = 256;
  // Threads inside each operator; 0 takes default_intra_op_threads().
  int intra_op_threads = 0;
};

// Turns texts into vectors, one per text in input order, not normalised. The model holds
// its runner through this interface, which is also how a test puts another in its place.
class TextEmbeddingRunner {
 public:
  virtual ~TextEmbeddingRunner() = default;
  virtual Result<std::vector<std::vector<float>>> embed(std::span<const std::string> texts) = 0;
};

class OnnxEmbeddingRunner final : public TextEmbeddingRunner {
 public:
  // Reads the tokenizer (the padding token is special_tokens_map.json's "pad_token"), checks
  // that config.json and tokenizer_config.json are JSON objects, and opens a session on the
  // graph. The graph must take int64 [batch, sequence] "input_ids" and "attention_mask" and
  // may take "token_type_ids" (fed as zeros), nothing else; the pooled output is the one
  // named "last_hidden_state", else the first, a float [batch, sequence, dimension] tensor.
  // The session runs on the default CPU provider, one operator at a time, each spread over
  // the intra-op threads; the runtime logs nothing.
  static Result<std::unique_ptr<OnnxEmbeddingRunner>> create(
      const EmbeddingModelFiles& files, const EmbeddingRunnerOptions& options = {});

  // One thread per CPU this process may run on (its affinity mask).
  static int default_intra_op_threads();

  Result<std::vector<std::vector<float>>> embed(std::span<const std::string> texts) override;

  const Tokenizer& tokenizer() const { return tokenizer_; }
  std::int64_t pad_id() const { return pad_id_; }
  const std::string& pooled_output() const { return output_name_; }

 private:
  OnnxEmbeddingRunner(Tokenizer tokenizer, EmbeddingRunnerOptions options);

  Result<void> embed_batch(std::span<const std::string> texts,
                           std::vector<std::vector<float>>& out);

  Tokenizer tokenizer_;
  EmbeddingRunnerOptions options_;
  std::int64_t pad_id_ = 0;
  // The environment must outlive the session made in it.
  ort::Env env_;
  ort::Session session_;
  ort::MemoryInfo memory_;
  std::vector<std::string> input_names_;  // in the graph's order
  enum class Feed { kIds, kMask, kTypes };
  std::vector<Feed> feeds_;  // what each input gets
  std::string output_name_;
};

}  // namespace tavren
