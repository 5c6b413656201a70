#include "service/embedding.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "lib/fs.hpp"

namespace tavren {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxTokens = 512;

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// The whole file; a directory fails on its first read, as with any reader of bytes.
Result<std::string, std::error_code> read_whole_file(const fs::path& path) {
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return last_error();
  UniqueFd fd(raw);
  std::string bytes;
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// Divides `vector` by its Euclidean length, summed and taken in single precision; a vector
// whose sum of squares is zero or not a number stays as it is.
void l2_normalize(std::vector<float>& vector) {
  float sum = 0.0f;
  for (float x : vector) sum += x * x;
  if (!(sum > 0.0f)) return;
  const float length = std::sqrt(sum);
  for (float& x : vector) x /= length;
}

}  // namespace

EmbeddingModel::EmbeddingModel(std::string name, std::unique_ptr<TextEmbeddingRunner> runner)
    : name_(std::move(name)), runner_(std::move(runner)) {}

std::shared_ptr<EmbeddingModel> EmbeddingModel::with_runner(
    std::string name, std::unique_ptr<TextEmbeddingRunner> runner) {
  return std::shared_ptr<EmbeddingModel>(new EmbeddingModel(std::move(name), std::move(runner)));
}

Result<std::shared_ptr<EmbeddingModel>> EmbeddingModel::load(const fs::path& dir,
                                                             std::string_view name) {
  EmbeddingModelFiles files;
  TAVREN_TRY_ASSIGN(files.onnx, read_onnx_model(dir));
  TAVREN_TRY_ASSIGN(files.tokenizer_json, read_model_file(dir, "tokenizer.json"));
  TAVREN_TRY_ASSIGN(files.config_json, read_model_file(dir, "config.json"));
  TAVREN_TRY_ASSIGN(files.special_tokens_map_json, read_model_file(dir, "special_tokens_map.json"));
  TAVREN_TRY_ASSIGN(files.tokenizer_config_json, read_model_file(dir, "tokenizer_config.json"));
  TAVREN_TRY_ASSIGN(std::unique_ptr<OnnxEmbeddingRunner> runner,
                    OnnxEmbeddingRunner::create(files, {.max_length = kMaxTokens}));
  return with_runner(std::string(name), std::move(runner));
}

Result<std::vector<std::vector<float>>> EmbeddingModel::embed_batch(
    std::span<const std::string> texts) const {
  if (texts.empty()) return std::vector<std::vector<float>>{};
  std::lock_guard lock(mutex_);
  if (broken_) return fail("embedding 模型锁已损坏");
  try {
    TAVREN_TRY_ASSIGN(std::vector<std::vector<float>> vectors, runner_->embed(texts));
    for (std::vector<float>& vector : vectors) l2_normalize(vector);
    return vectors;
  } catch (...) {
    // The runner may be half-way through a change of its own state; no later call trusts it.
    broken_ = true;
    throw;
  }
}

Result<std::vector<float>> EmbeddingModel::embed_query(std::string_view text) const {
  const std::string texts[] = {std::string(text)};
  TAVREN_TRY_ASSIGN(std::vector<std::vector<float>> vectors, embed_batch(texts));
  if (vectors.empty()) return fail("embedding 返回空向量");
  return std::move(vectors.back());
}

Result<std::string> read_onnx_model(const fs::path& dir) {
  std::error_code last;
  for (std::string_view candidate : MODEL_GRAPH_CANDIDATES) {
    auto bytes = read_whole_file(dir / candidate);
    if (bytes) return std::move(bytes).value();
    last = bytes.error();
  }
  return fail("单文件 ONNX 未找到(model.onnx 或 onnx/model_int8.onnx 或 onnx/model.onnx): " +
              io_error_text(last));
}

Result<std::string> read_model_file(const fs::path& dir, std::string_view name) {
  auto bytes = read_whole_file(dir / name);
  if (!bytes) return fail(std::string(name) + ": " + io_error_text(bytes.error()));
  return std::move(bytes).value();
}

bool model_dir_complete(const fs::path& dir) {
  // Names are looked up below the directory as opened, links resolved, which is the
  // canonical path's meaning without resolving every component in user space: the
  // info route asks this on every request.
  UniqueFd resolved(open_retrying(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!resolved.valid()) return false;
  auto regular = [&](std::string_view name) {
    struct stat info {};
    const std::string relative(name);
    return ::fstatat(resolved.get(), relative.c_str(), &info, 0) == 0 && S_ISREG(info.st_mode);
  };
  bool has_graph = false;
  for (std::string_view candidate : MODEL_GRAPH_CANDIDATES) {
    if (regular(candidate)) {
      has_graph = true;
      break;
    }
  }
  if (!has_graph) return false;
  for (std::string_view name : MODEL_JSON_FILES) {
    if (!regular(name)) return false;
  }
  return true;
}

}  // namespace tavren
