// The loaded embedding model and the files of a model directory.
//
// A model directory holds the graph as "model.onnx", else "onnx/model_int8.onnx", else
// "onnx/model.onnx", and beside it "tokenizer.json", "config.json",
// "special_tokens_map.json" and "tokenizer_config.json".
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"
#include "service/embedding_runner.hpp"

namespace tavren {

// One loaded model. Shared by reference count between whoever keeps it (the service's
// slot) and every caller embedding with it; all embedding calls of one model run one at a
// time behind its mutex.
class EmbeddingModel {
 public:
  // Reads the directory's graph and JSON files and builds the runner over them (CLS
  // pooling, at most 512 tokens a text). Fails with the first read's message, or with the
  // runner's.
  static Result<std::shared_ptr<EmbeddingModel>> load(const std::filesystem::path& dir,
                                                      std::string_view name);

  // A model over a runner of the caller's.
  static std::shared_ptr<EmbeddingModel> with_runner(std::string name,
                                                     std::unique_ptr<TextEmbeddingRunner> runner);

  const std::string& name() const { return name_; }

  // One L2-normalised vector per text, in order (their count is the runner's affair). An
  // empty list gives an empty list without taking the mutex. Fails with the runner's message,
  // or with "embedding 模型锁已损坏" once an exception has escaped a call while it held the
  // mutex: that call lets it through and the model stays unusable.
  Result<std::vector<std::vector<float>>> embed_batch(std::span<const std::string> texts) const;

  // The vector of one text; "embedding 返回空向量" when the runner returns none.
  Result<std::vector<float>> embed_query(std::string_view text) const;

  EmbeddingModel(const EmbeddingModel&) = delete;
  EmbeddingModel& operator=(const EmbeddingModel&) = delete;

 private:
  EmbeddingModel(std::string name, std::unique_ptr<TextEmbeddingRunner> runner);

  std::string name_;
  mutable std::mutex mutex_;
  mutable bool broken_ = false;  // guarded by mutex_
  std::unique_ptr<TextEmbeddingRunner> runner_;  // used only under mutex_
};

// The whole of the first readable graph file of `dir`; when none can be read, "单文件 ONNX
// 未找到(model.onnx 或 onnx/model_int8.onnx 或 onnx/model.onnx): {}" with the error of the
// last.
Result<std::string> read_onnx_model(const std::filesystem::path& dir);

// The whole of `dir`/`name`, or "{name}: {the I/O error}".
Result<std::string> read_model_file(const std::filesystem::path& dir, std::string_view name);

// The graph files a model directory may hold, in the order they are looked for, and the
// JSON files it must hold.
inline constexpr std::string_view MODEL_GRAPH_CANDIDATES[] = {"model.onnx", "onnx/model_int8.onnx",
                                                              "onnx/model.onnx"};
inline constexpr std::string_view MODEL_JSON_FILES[] = {
    "tokenizer.json", "config.json", "special_tokens_map.json", "tokenizer_config.json"};

// Whether `dir` exists (symbolic links resolved) and holds a graph file and the four JSON
// files as regular files (symbolic links followed). Reads no content.
bool model_dir_complete(const std::filesystem::path& dir);

}  // namespace tavren
