// Tokenizer throughput: tokens per second of our tokenizer on a fixed mixed Chinese and
// English text with the fixture tokenizer.json, and the same figure of the reference
// tokenizers library (npm `tokenizers`, run by node as a child process) on the same text and
// file, with their ratio. Also the load time of a full-size file (250002 pieces, as large
// as the real model's) made from the fixture, and the allocations of one encode.
//
//   bench_tokenizer [--node-modules DIR] [--seconds S] [--require-library]
//
// DIR is a node_modules folder holding `tokenizers` (default: $NODE_PATH). Without node or
// the package the library's figures are skipped with a note, and with --require-library
// the run fails. scripts/bench-tokenizer installs the package and runs this.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/tokenizer.hpp"
#include "support/files.hpp"

// Counts every allocation of the process, to show how many one encode makes.
std::atomic<std::size_t> g_allocations{0};

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// GCC takes the malloc inside the replaced new for a mismatch with these frees.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using tavren::test_support::read_file_or_throw;
using tavren::test_support::write_file_or_throw;

const fs::path kFixture = fs::path(TAVREN_SOURCE_DIR) / "tests/fixtures/model/xlmr-tiny/tokenizer.json";
constexpr std::size_t kFullVocabulary = 250002;

// About 1800 characters, as an indexing chunk or three would be.
std::string bench_text() {
  const std::string paragraph =
      "知识库服务器把上传的文档切分成片段，再为每个片段计算向量。The knowledge server splits "
      "every uploaded document into overlapping chunks, and search merges a keyword ranking "
      "with a vector ranking. 模型文件下载完成后会校验大小和 SHA-256 哈希，失败时会自动重试 "
      "(3 次)。Devices join through a share link; an owner approves the request in 30 s. ";
  std::string text;
  for (int i = 0; i < 6; ++i) text += paragraph;
  return text;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

tavren::Tokenizer load(const std::string& json) {
  auto tokenizer = tavren::Tokenizer::from_json(json);
  if (!tokenizer) throw std::runtime_error(tokenizer.error().message);
  return std::move(tokenizer).value();
}

// The fixture with its vocabulary grown to the real model's size by pieces made up from
// the fixture's own characters, written with the same indentation as the real file.
std::string full_size_json() {
  Json json = Json::parse(read_file_or_throw(kFixture));
  Json& vocab = json["model"]["vocab"];
  Json mask = vocab.back();
  vocab.erase(vocab.size() - 1);
  std::vector<std::string> alphabet;
  for (const Json& entry : vocab) {
    const std::string piece = entry[0].get<std::string>();
    if (piece.size() <= 3 && !piece.starts_with('<')) alphabet.push_back(piece);
  }
  for (std::size_t i = 0; vocab.size() + 1 < kFullVocabulary; ++i) {
    std::string piece = "\xe2\x96\x81";
    for (std::size_t n = i + 1; n > 0; n /= alphabet.size()) piece += alphabet[n % alphabet.size()];
    vocab.push_back(Json::array({piece, -8.0 - static_cast<double>(i % 5000) / 500.0}));
  }
  vocab.push_back(mask);
  json["added_tokens"].back()["id"] = kFullVocabulary - 1;
  return json.dump(2);
}

struct Throughput {
  double tokens_per_second = 0;
  std::size_t tokens_per_text = 0;
};

// Allocations of one encode of `text`, the first (cold) call aside.
std::size_t allocations_per_encode(const tavren::Tokenizer& tokenizer, const std::string& text) {
  if (!tokenizer.encode(text)) throw std::runtime_error("the text does not encode");
  const std::size_t before = g_allocations.load();
  auto ids = tokenizer.encode(text);
  const std::size_t after = g_allocations.load();
  if (!ids) throw std::runtime_error(ids.error().message);
  return after - before;
}

Throughput ours(const tavren::Tokenizer& tokenizer, const std::string& text, double seconds) {
  std::size_t tokens = 0;
  std::size_t per_text = 0;
  const auto start = Clock::now();
  std::size_t rounds = 0;
  // Bounded both ways: at least a few rounds, at most a million.
  while ((rounds < 5 || seconds_since(start) < seconds) && rounds < 1000000) {
    auto ids = tokenizer.encode(text);
    if (!ids) throw std::runtime_error(ids.error().message);
    per_text = ids->size();
    tokens += per_text;
    ++rounds;
  }
  return {static_cast<double>(tokens) / seconds_since(start), per_text};
}

constexpr const char* kNodeScript = R"(
const [file, textFile, seconds] = process.argv.slice(2);
let Tokenizer;
try { ({ Tokenizer } = require('tokenizers')); } catch (e) { console.log('{"missing": true}'); process.exit(0); }
const text = require('fs').readFileSync(textFile, 'utf8');
const since = (start) => Number(process.hrtime.bigint() - start) / 1e9;
(async () => {
  let start = process.hrtime.bigint();
  const tokenizer = Tokenizer.fromFile(file);
  tokenizer.disableTruncation();
  const loadSeconds = since(start);
  const ids = (await tokenizer.encode(text)).getIds();
  let tokens = 0, rounds = 0;
  start = process.hrtime.bigint();
  while ((rounds < 5 || since(start) < Number(seconds)) && rounds < 1000000) {
    tokens += (await tokenizer.encode(text)).getIds().length;
    rounds += 1;
  }
  const perSecond = tokens / since(start);
  const batch = new Array(32).fill(text);
  let batchTokens = 0, batchRounds = 0;
  start = process.hrtime.bigint();
  while ((batchRounds < 2 || since(start) < Number(seconds)) && batchRounds < 100000) {
    for (const e of await tokenizer.encodeBatch(batch)) batchTokens += e.getIds().length;
    batchRounds += 1;
  }
  const batchPerSecond = batchTokens / since(start);
  console.log(JSON.stringify({ loadSeconds, ids, perSecond, batchPerSecond }));
})().catch((e) => { console.log(JSON.stringify({ error: String(e) })); });
)";

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The library's figures, or a reason why there are none.
struct Library {
  bool ran = false;
  std::string note;
  Json result;
};

Library run_library(const fs::path& work, const fs::path& tokenizer, const fs::path& text,
                    const std::string& node_modules, double seconds) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) {
    return {false, "node is not installed", {}};
  }
  const fs::path script = work / "bench.js";
  write_file_or_throw(script, kNodeScript);
  std::string command;
  if (!node_modules.empty()) command = "NODE_PATH=" + shell_quoted(node_modules) + " ";
  command += "node " + shell_quoted(script.string()) + " " + shell_quoted(tokenizer.string()) +
             " " + shell_quoted(text.string()) + " " + std::to_string(seconds);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {false, "node could not be started", {}};
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = ::pclose(pipe);
  Json result = Json::parse(output, nullptr, false);
  if (status != 0 || result.is_discarded()) return {false, "node failed: " + output, {}};
  if (result.contains("missing")) {
    return {false, "the npm package `tokenizers` is not installed (pass --node-modules DIR or set NODE_PATH)", {}};
  }
  if (result.contains("error")) return {false, "the library failed: " + result["error"].get<std::string>(), {}};
  return {true, {}, std::move(result)};
}

}  // namespace

int main(int argc, char** argv) {
  std::string node_modules = getenv("NODE_PATH") != nullptr ? getenv("NODE_PATH") : "";
  double seconds = 2.0;
  bool require_library = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--node-modules" && i + 1 < argc) {
      node_modules = argv[++i];
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::stod(argv[++i]);
    } else if (arg == "--require-library") {
      require_library = true;
    } else {
      std::cerr << "usage: bench_tokenizer [--node-modules DIR] [--seconds S] [--require-library]\n";
      return 2;
    }
  }

  char pattern[] = "/tmp/bench-tokenizer-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = pattern;
  int status = 0;
  try {
    const std::string text = bench_text();
    const fs::path text_file = work / "text.txt";
    write_file_or_throw(text_file, text);

    const std::string fixture_json = read_file_or_throw(kFixture);
    auto start = Clock::now();
    const tavren::Tokenizer tokenizer = load(fixture_json);
    const double fixture_load = seconds_since(start);

    const std::string big_json = full_size_json();
    const fs::path big_file = work / "tokenizer-full-size.json";
    write_file_or_throw(big_file, big_json);
    start = Clock::now();
    const tavren::Tokenizer big = load(big_json);
    const double big_load = seconds_since(start);

    const Throughput ours_fixture = ours(tokenizer, text, seconds);
    const Throughput ours_big = ours(big, text, seconds);

    std::printf("text: %zu bytes, %zu tokens with the fixture file\n", text.size(),
                ours_fixture.tokens_per_text);
    std::printf("load, fixture tokenizer.json (%zu pieces, %zu bytes): ours %.1f ms\n",
                tokenizer.vocab_size(), fixture_json.size(), fixture_load * 1e3);
    std::printf("load, full-size tokenizer.json (%zu pieces, %.1f MB): ours %.0f ms\n",
                big.vocab_size(), static_cast<double>(big_json.size()) / 1e6, big_load * 1e3);
    std::printf("ours, fixture file:   %10.0f tokens/s (one thread)\n", ours_fixture.tokens_per_second);
    std::printf("ours, full-size file: %10.0f tokens/s (one thread, %zu tokens a text)\n",
                ours_big.tokens_per_second, ours_big.tokens_per_text);
    // Allocations that grow with the text only by doubling buffers, not with each token.
    std::string longer;
    for (int i = 0; i < 8; ++i) longer += text;
    std::printf("allocations of one encode: %zu (fixture file), %zu (full-size file), "
                "%zu (fixture file, the text 8 times over)\n",
                allocations_per_encode(tokenizer, text), allocations_per_encode(big, text),
                allocations_per_encode(tokenizer, longer));

    const Library library = run_library(work, kFixture, text_file, node_modules, seconds);
    if (!library.ran) {
      std::printf("library: skipped: %s\n", library.note.c_str());
      if (require_library) status = 1;
    } else {
      const double per_second = library.result["perSecond"].get<double>();
      const double batch_per_second = library.result["batchPerSecond"].get<double>();
      auto expected = tokenizer.encode(text);
      const bool same = expected && library.result["ids"].get<std::vector<std::int64_t>>() == *expected;
      std::printf("library, fixture file: %9.0f tokens/s (one encode at a time), %.0f tokens/s "
                  "(encodeBatch of 32, its own threads)\n",
                  per_second, batch_per_second);
      std::printf("ratio ours / library: %.2f (one at a time), %.2f (against its batches)\n",
                  ours_fixture.tokens_per_second / per_second,
                  ours_fixture.tokens_per_second / batch_per_second);
      std::printf("ids of the text: %s\n", same ? "the same" : "DIFFERENT");
      const Library big_library = run_library(work, big_file, text_file, node_modules, 0.2);
      if (big_library.ran) {
        std::printf("load, full-size tokenizer.json: library %.0f ms\n",
                    big_library.result["loadSeconds"].get<double>() * 1e3);
      }
      if (!same) status = 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_tokenizer: %s\n", e.what());
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return status;
}
