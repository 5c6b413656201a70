// Embedding throughput: EmbeddingModel::embed_batch on 32 chunk-sized texts (an indexing
// batch), loaded from a model directory like the real one, against onnxruntime-node
// running the same graph file on the same token ids with the same intra-op thread count
// (bench/embed-reference.js, a child process kept open for the whole run). The two sides
// take turns, round after round, so that load from elsewhere on the machine falls on both;
// each figure is the median of its runs. Also the latency of one search query.
//
//   bench_embed --model FILE [--node-modules DIR] [--rounds N] [--runs N] [--threads N]
//
// FILE is a graph with the runner's inputs and outputs, e.g. from scripts/make-bench-encoder
// (scripts/bench-embed makes it and installs the reference, then runs this). DIR is a
// node_modules folder holding `onnxruntime-node` (default: $NODE_PATH). Without --threads
// the model is loaded as the service loads it, with the runner's default thread count;
// with it, both sides use N threads (fewer than the machine's CPUs leave room for other
// load, which makes the figures steadier on a busy machine).
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/chunker.hpp"
#include "service/embedding.hpp"
#include "service/embedding_runner.hpp"
#include "service/ort_api.hpp"
#include "service/tokenizer.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using tavren::test_support::read_file_or_throw;
using Vectors = std::vector<std::vector<float>>;

const fs::path kSource = TAVREN_SOURCE_DIR;
const fs::path kFixture = kSource / "tests/fixtures/model/xlmr-tiny";
const fs::path kReference = kSource / "bench/embed-reference.js";
constexpr const char* kJsonFiles[] = {"tokenizer.json", "config.json", "special_tokens_map.json",
                                      "tokenizer_config.json"};
// As indexing embeds: chunks of 600 characters overlapping by 90, 32 to a call.
constexpr std::size_t kChunkSize = 600;
constexpr std::size_t kChunkOverlap = 90;
constexpr std::size_t kBatch = 32;
constexpr std::size_t kMaxTokens = 512;
constexpr const char* kQuery = "家庭网络里怎样搜索知识库的文档？ how do devices join";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// A long mixed Chinese and English document in the fixture tokenizer's vocabulary, each
// paragraph a little different, cut as indexing would cut it.
std::vector<std::string> chunk_texts() {
  const char* sentences[] = {
      "知识库服务器把上传的文档切分成片段，再为每个片段计算向量。",
      "The knowledge server splits every uploaded document into overlapping chunks. ",
      "搜索时同时使用关键词排序和向量排序，然后按倒数排名融合结果。",
      "Search merges a keyword ranking with a vector ranking by reciprocal rank. ",
      "模型文件下载完成后会校验大小和哈希，失败时会自动重试。",
      "Devices join through a share link; an owner approves the request. ",
      "删除的知识集和文档先进入回收站，三十天后才会被彻底清除。",
      "备份文件使用加密格式保存，恢复时可以只恢复内容。",
  };
  std::string document;
  for (std::size_t i = 0; document.size() < 64 * 1024; ++i) {
    for (std::size_t s = 0; s < std::size(sentences); ++s) {
      document += sentences[(i * 3 + s) % std::size(sentences)];
      if ((i + s) % 5 == 0) document += std::to_string(i * 17 + s) + " ";
    }
    document += "\n";
  }
  std::vector<std::string> chunks = tavren::chunk_text(document, kChunkSize, kChunkOverlap);
  if (chunks.size() < kBatch) throw std::runtime_error("the document gives too few chunks");
  chunks.resize(kBatch);
  return chunks;
}

// A model directory of the fixture's JSON files and the bench graph.
fs::path model_dir(const tavren::test_support::TempDir& temp, const fs::path& graph) {
  const fs::path dir = temp / "model";
  fs::create_directories(dir);
  for (const char* file : kJsonFiles) fs::copy_file(kFixture / file, dir / file);
  fs::create_symlink(fs::absolute(graph), dir / "model.onnx");
  return dir;
}

// The ids the runner feeds, padded to the longest text, written for the reference: ids,
// then the mask, as little-endian int64 (this machine's order).
struct Feed {
  std::size_t batch = 0;
  std::size_t sequence = 0;
  std::size_t tokens = 0;  // unpadded
};

Feed write_feed(const tavren::Tokenizer& tokenizer, std::int64_t pad,
                const std::vector<std::string>& texts, const fs::path& file) {
  std::vector<std::vector<std::int64_t>> encoded;
  Feed feed{texts.size(), 1, 0};
  for (const std::string& text : texts) {
    auto ids = tokenizer.encode(text, kMaxTokens);
    if (!ids) throw std::runtime_error(ids.error().message);
    feed.sequence = std::max(feed.sequence, ids->size());
    feed.tokens += ids->size();
    encoded.push_back(std::move(ids).value());
  }
  std::vector<std::int64_t> ids(feed.batch * feed.sequence, pad);
  std::vector<std::int64_t> mask(feed.batch * feed.sequence, 0);
  for (std::size_t row = 0; row < feed.batch; ++row) {
    std::copy(encoded[row].begin(), encoded[row].end(), ids.begin() + row * feed.sequence);
    std::fill_n(mask.begin() + row * feed.sequence, encoded[row].size(), 1);
  }
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(ids.data()), static_cast<std::streamsize>(ids.size() * 8));
  out.write(reinterpret_cast<const char*>(mask.data()), static_cast<std::streamsize>(mask.size() * 8));
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return feed;
}

// node with the reference script, talked to a line at a time over its standard streams.
class Reference {
 public:
  Reference(const std::string& node_modules, const std::vector<std::string>& args) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      if (!node_modules.empty()) ::setenv("NODE_PATH", node_modules.c_str(), 1);
      // onnxruntime-node's runtime records usage telemetry just as ours would.
      ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
      std::vector<char*> argv;
      std::string node = "node";
      argv.push_back(node.data());
      std::vector<std::string> copies = args;
      for (std::string& arg : copies) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execvp("node", argv.data());
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
    if (in_ == nullptr || out_ == nullptr) throw std::runtime_error("fdopen failed");
  }
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;
  ~Reference() {
    if (in_ != nullptr) std::fclose(in_);  // end of input ends the script
    if (out_ != nullptr) std::fclose(out_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }

  // The next line as JSON; a line that is not JSON, or none, throws.
  Json receive() {
    std::string line;
    for (int c; (c = std::fgetc(out_)) != EOF && c != '\n';) line += static_cast<char>(c);
    Json json = Json::parse(line, nullptr, false);
    if (json.is_discarded()) throw std::runtime_error("the reference said: " + line);
    if (json.contains("error")) {
      throw std::runtime_error("the reference failed: " + json["error"].get<std::string>());
    }
    return json;
  }

  std::vector<double> run(const std::string& input, std::size_t count) {
    std::fprintf(in_, "run %s %zu\n", input.c_str(), count);
    std::fflush(in_);
    return receive()["seconds"].get<std::vector<double>>();
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

std::vector<float> normalized(std::vector<float> v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  if (sum > 0) {
    for (float& x : v) x /= std::sqrt(sum);
  }
  return v;
}

// Largest difference of a component between ours and the reference's normalised vectors.
double largest_difference(const Vectors& ours, const Json& reference) {
  const Vectors theirs = reference.get<Vectors>();
  if (theirs.size() != ours.size()) throw std::runtime_error("the reference gave another count");
  double worst = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const std::vector<float> v = normalized(theirs[i]);
    if (v.size() != ours[i].size()) throw std::runtime_error("the reference gave another width");
    for (std::size_t j = 0; j < v.size(); ++j) {
      worst = std::max(worst, std::abs(static_cast<double>(v[j]) - ours[i][j]));
    }
  }
  return worst;
}

Vectors embed(const tavren::EmbeddingModel& model, const std::vector<std::string>& texts) {
  auto vectors = model.embed_batch(texts);
  if (!vectors) throw std::runtime_error(vectors.error().message);
  return std::move(vectors).value();
}

// The one-minute load average, which says how busy the machine was around a run.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string first;
  in >> first;
  return in ? first : "unknown";
}

std::size_t parse_count(const char* text, std::size_t most) {
  const long value = std::strtol(text, nullptr, 10);
  if (value < 1 || static_cast<std::size_t>(value) > most) {
    throw std::runtime_error(std::string("not a count from 1 to ") + std::to_string(most) + ": " + text);
  }
  return static_cast<std::size_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
  std::string node_modules = getenv("NODE_PATH") != nullptr ? getenv("NODE_PATH") : "";
  fs::path graph;
  std::size_t rounds = 10;
  std::size_t runs = 1;
  std::size_t thread_count = 0;  // 0: the runner's default, through EmbeddingModel::load
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--model" && i + 1 < argc) {
        graph = argv[++i];
      } else if (arg == "--node-modules" && i + 1 < argc) {
        node_modules = argv[++i];
      } else if (arg == "--rounds" && i + 1 < argc) {
        rounds = parse_count(argv[++i], 100);
      } else if (arg == "--runs" && i + 1 < argc) {
        runs = parse_count(argv[++i], 100);
      } else if (arg == "--threads" && i + 1 < argc) {
        thread_count = parse_count(argv[++i], 1024);
      } else {
        throw std::runtime_error("unknown argument " + arg);
      }
    }
    if (graph.empty()) throw std::runtime_error("--model FILE is required");
  } catch (const std::exception& e) {
    std::cerr << "bench_embed: " << e.what() << "\n"
              << "usage: bench_embed --model FILE [--node-modules DIR] [--rounds N] [--runs N] "
                 "[--threads N]\n";
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  try {
    tavren::test_support::TempDir temp("bench-embed");
    const fs::path dir = model_dir(temp, graph);
    const std::vector<std::string> texts = chunk_texts();
    const std::vector<std::string> query = {kQuery};

    auto start = Clock::now();
    std::shared_ptr<tavren::EmbeddingModel> loaded;
    if (thread_count == 0) {
      auto model = tavren::EmbeddingModel::load(dir, "bge-m3");
      if (!model) throw std::runtime_error(model.error().message);
      loaded = std::move(model).value();
    } else {
      // The same runner with another thread count: the files as load reads them.
      const tavren::EmbeddingModelFiles files{read_file_or_throw(graph),
                                              read_file_or_throw(dir / "tokenizer.json"),
                                              read_file_or_throw(dir / "config.json"),
                                              read_file_or_throw(dir / "special_tokens_map.json"),
                                              read_file_or_throw(dir / "tokenizer_config.json")};
      auto runner = tavren::OnnxEmbeddingRunner::create(
          files, {.intra_op_threads = static_cast<int>(thread_count)});
      if (!runner) throw std::runtime_error(runner.error().message);
      loaded = tavren::EmbeddingModel::with_runner("bge-m3", std::move(runner).value());
    }
    const double load_seconds = seconds_since(start);
    const tavren::EmbeddingModel& model = *loaded;
    const int threads = thread_count != 0 ? static_cast<int>(thread_count)
                                          : tavren::OnnxEmbeddingRunner::default_intra_op_threads();

    // The ids the runner feeds, for the reference to feed too.
    auto tokenizer = tavren::Tokenizer::from_json(read_file_or_throw(dir / "tokenizer.json"));
    if (!tokenizer) throw std::runtime_error(tokenizer.error().message);
    const Json special = Json::parse(read_file_or_throw(dir / "special_tokens_map.json"));
    const auto pad = tokenizer->token_id(special["pad_token"].get<std::string>());
    if (!pad) throw std::runtime_error("the pad token is no token");
    const Feed batch_feed = write_feed(*tokenizer, *pad, texts, temp / "batch.bin");
    const Feed query_feed = write_feed(*tokenizer, *pad, query, temp / "query.bin");

    auto spec = [&](const char* name, const Feed& feed) {
      return std::string(name) + ":" + (temp / (std::string(name) + ".bin")).string() + ":" +
             std::to_string(feed.batch) + ":" + std::to_string(feed.sequence);
    };
    if (std::system("command -v node >/dev/null 2>&1") != 0) throw std::runtime_error("node is not installed");
    Reference reference(node_modules, {kReference.string(), fs::absolute(graph).string(),
                                       std::to_string(threads), spec("batch", batch_feed),
                                       spec("query", query_feed)});
    const Json ready = reference.receive();
    if (ready.contains("missing")) {
      throw std::runtime_error("the npm package `onnxruntime-node` is not installed (pass "
                               "--node-modules DIR or set NODE_PATH)");
    }
    const std::string their_version = ready["version"].get<std::string>();
    const std::string our_version = tavren::ort::runtime_version();

    // Warm-up, and the check that both sides compute the same thing.
    const Vectors ours_batch = embed(model, texts);
    const Vectors ours_query = embed(model, query);
    const double difference = std::max(largest_difference(ours_batch, ready["cls"]["batch"]),
                                       largest_difference(ours_query, ready["cls"]["query"]));

    const std::string load_before = load_average();
    std::vector<double> ours_batch_s, theirs_batch_s, ours_query_s, theirs_query_s;
    const std::size_t query_runs = runs * 10;
    auto ours_runs = [&](const std::vector<std::string>& input, std::size_t count,
                         std::vector<double>& seconds) {
      for (std::size_t i = 0; i < count; ++i) {
        const auto begin = Clock::now();
        embed(model, input);
        seconds.push_back(seconds_since(begin));
      }
    };
    auto their_runs = [&](const char* input, std::size_t count, std::vector<double>& seconds) {
      for (double s : reference.run(input, count)) seconds.push_back(s);
    };
    for (std::size_t round = 0; round < rounds; ++round) {
      // Who goes first alternates, so that neither always runs on a machine the other has
      // just warmed (caches, clock, its pool's spinning threads).
      if (round % 2 == 0) {
        ours_runs(texts, runs, ours_batch_s);
        their_runs("batch", runs, theirs_batch_s);
        ours_runs(query, query_runs, ours_query_s);
        their_runs("query", query_runs, theirs_query_s);
      } else {
        their_runs("batch", runs, theirs_batch_s);
        ours_runs(texts, runs, ours_batch_s);
        their_runs("query", query_runs, theirs_query_s);
        ours_runs(query, query_runs, ours_query_s);
      }
    }

    const double ours_batch_m = median(ours_batch_s);
    const double theirs_batch_m = median(theirs_batch_s);
    const double ours_query_m = median(ours_query_s);
    const double theirs_query_m = median(theirs_query_s);
    std::printf("graph: %s, ONNX Runtime %s (ours) and %s (onnxruntime-node), %d intra-op threads\n",
                graph.filename().c_str(), our_version.c_str(), their_version.c_str(), threads);
    std::printf("machine: %u CPUs online, load average %s before the runs, %s after\n",
                std::thread::hardware_concurrency(), load_before.c_str(), load_average().c_str());
    std::printf("model load (files read, tokenizer, session): %.2f s\n", load_seconds);
    std::printf("batch: %zu texts of %zu characters, %zu tokens (%zu with padding to %zu)\n",
                texts.size(), kChunkSize, batch_feed.tokens, batch_feed.batch * batch_feed.sequence,
                batch_feed.sequence);
    std::printf("vectors: largest difference from the reference %.2g\n", difference);
    std::printf("embed_batch: ours %7.1f ms (%6.1f texts/s), onnxruntime-node %7.1f ms (%6.1f texts/s), "
                "medians of %zu runs\n",
                ours_batch_m * 1e3, texts.size() / ours_batch_m, theirs_batch_m * 1e3,
                texts.size() / theirs_batch_m, ours_batch_s.size());
    std::printf("one query (%zu tokens): ours %.2f ms, onnxruntime-node %.2f ms, medians of %zu runs\n",
                query_feed.tokens, ours_query_m * 1e3, theirs_query_m * 1e3, ours_query_s.size());
    // Load from elsewhere only ever adds time, so the fastest runs show the two sides with
    // the least of it.
    auto fastest = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    std::printf("fastest runs: embed_batch ours %.1f ms, onnxruntime-node %.1f ms; query ours "
                "%.2f ms, onnxruntime-node %.2f ms\n",
                fastest(ours_batch_s) * 1e3, fastest(theirs_batch_s) * 1e3,
                fastest(ours_query_s) * 1e3, fastest(theirs_query_s) * 1e3);
    std::printf("ratio ours / onnxruntime-node, throughput: %.3f (batch), %.3f (query); "
                "of the fastest runs %.3f (batch), %.3f (query)\n",
                theirs_batch_m / ours_batch_m, theirs_query_m / ours_query_m,
                fastest(theirs_batch_s) / fastest(ours_batch_s),
                fastest(theirs_query_s) / fastest(ours_query_s));
    if (their_version != our_version) {
      std::fprintf(stderr, "bench_embed: the two sides run different ONNX Runtime versions\n");
      return 1;
    }
    if (difference > 1e-4) {
      std::fprintf(stderr, "bench_embed: the vectors differ from the reference's\n");
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_embed: %s\n", e.what());
    return 1;
  }
  return 0;
}
