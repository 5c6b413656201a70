#include "service/model_dir_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "service/embedding.hpp"
#include "support/files.hpp"
#include "support/model_files.hpp"
#include "support/temp_dir.hpp"

namespace tavren {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;
using test_support::write_placeholder_model;

// Every step changes the directory as a user, a download or a deployment would, and the
// watch must answer what the direct test answers at once, twice in a row (the second
// answer may come from what the first left behind).
TEST(ModelDirWatch, AnswersWhatTheDirectTestAnswersAfterEveryChange) {
  TempDir temp;
  const fs::path parent = temp / "data";
  const fs::path models = parent / "models";
  const fs::path dir = models / "bge-m3";
  struct Step {
    const char* what;
    std::function<void()> change;
    bool complete;
  };
  const std::vector<Step> steps = {
      {"nothing there yet", [] {}, false},
      {"parent directories made", [&] { fs::create_directories(models); }, false},
      {"complete directory", [&] { write_placeholder_model(dir); }, true},
      {"a JSON file removed", [&] { fs::remove(dir / "config.json"); }, false},
      {"and written again", [&] { write_file(dir / "config.json", "{}"); }, true},
      {"directory renamed away", [&] { fs::rename(dir, models / "bge-m3.backup"); }, false},
      {"and back", [&] { fs::rename(models / "bge-m3.backup", dir); }, true},
      {"replaced by a new complete directory",
       [&] {
         write_placeholder_model(models / "candidate");
         fs::rename(dir, models / "old");
         fs::rename(models / "candidate", dir);
       },
       true},
      {"the old one emptied", [&] { fs::remove_all(models / "old"); }, true},
      {"a file of the new one removed", [&] { fs::remove(dir / "tokenizer.json"); }, false},
      {"and written again", [&] { write_file(dir / "tokenizer.json", "{}"); }, true},
      {"graph moved to onnx/model.onnx",
       [&] {
         fs::create_directories(dir / "onnx");
         fs::rename(dir / "model.onnx", dir / "onnx/model.onnx");
       },
       true},
      {"onnx/model.onnx removed", [&] { fs::remove(dir / "onnx/model.onnx"); }, false},
      {"onnx/model_int8.onnx written", [&] { write_file(dir / "onnx/model_int8.onnx", "g"); },
       true},
      {"onnx directory removed", [&] { fs::remove_all(dir / "onnx"); }, false},
      {"model.onnx a link to a file elsewhere",
       [&] {
         write_file(temp / "elsewhere.onnx", "g");
         fs::create_symlink(temp / "elsewhere.onnx", dir / "model.onnx");
       },
       true},
      {"the link's target removed", [&] { fs::remove(temp / "elsewhere.onnx"); }, false},
      {"and written again", [&] { write_file(temp / "elsewhere.onnx", "g"); }, true},
      {"the link replaced by a file",
       [&] {
         fs::remove(dir / "model.onnx");
         write_file(dir / "model.onnx", "g");
       },
       true},
      {"unrelated files come and go nearby",
       [&] {
         for (int i = 0; i < 50; ++i) {
           write_file(parent / ("noise-" + std::to_string(i)), "x");
           write_file(dir / ("noise-" + std::to_string(i)), "x");
           fs::remove(models / "noise");
           write_file(models / "noise", "x");
         }
       },
       true},
      {"a JSON file replaced by a directory",
       [&] {
         fs::remove(dir / "special_tokens_map.json");
         fs::create_directory(dir / "special_tokens_map.json");
       },
       false},
      {"and by a file again",
       [&] {
         fs::remove(dir / "special_tokens_map.json");
         write_file(dir / "special_tokens_map.json", "{}");
       },
       true},
      {"a parent renamed away", [&] { fs::rename(parent, temp / "moved"); }, false},
      {"and back", [&] { fs::rename(temp / "moved", parent); }, true},
      {"directory replaced by a link to an incomplete one",
       [&] {
         fs::create_directories(temp / "incomplete");
         fs::rename(dir, temp / "complete");
         fs::create_directory_symlink(temp / "incomplete", dir);
       },
       false},
      {"the link's target completed", [&] { write_placeholder_model(temp / "incomplete"); }, true},
      {"the link pointed at nothing",
       [&] {
         fs::remove(dir);
         fs::create_directory_symlink(temp / "nowhere", dir);
       },
       false},
      {"a real directory again",
       [&] {
         fs::remove(dir);
         fs::rename(temp / "complete", dir);
       },
       true},
      {"the parent a link to a copy",
       [&] {
         fs::rename(models, temp / "real-models");
         fs::create_directory_symlink(temp / "real-models", models);
       },
       true},
      {"a file removed behind the link", [&] { fs::remove(temp / "real-models/bge-m3/config.json"); },
       false},
  };
  ModelDirWatch watch(dir);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    ASSERT_EQ(model_dir_complete(dir), step.complete) << "the step itself is wrong";
    EXPECT_EQ(watch.complete(), step.complete);
    EXPECT_EQ(watch.complete(), step.complete);
  }
}

TEST(ModelDirWatch, AnswersForARelativePathAndOneWithDotSteps) {
  TempDir temp;
  write_placeholder_model(temp / "models/bge-m3");
  ModelDirWatch dotted(temp / "models/../models/./bge-m3");
  EXPECT_TRUE(dotted.complete());
  fs::remove(temp / "models/bge-m3/config.json");
  EXPECT_FALSE(dotted.complete());
}

// A change made by one thread is seen by a call another thread starts after the change
// returned, however many threads ask at the same time.
TEST(ModelDirWatch, EveryCallAfterAChangeSeesIt) {
  TempDir temp;
  const fs::path dir = temp / "bge-m3";
  write_placeholder_model(dir);
  ModelDirWatch watch(dir);
  ASSERT_TRUE(watch.complete());

  constexpr int kReaders = 4;
  constexpr int kFlips = 200;
  std::atomic<int> generation{0};
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::atomic<bool> quit{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      int seen = 0;
      while (!quit.load()) {
        const int now = generation.load();
        if (now == seen) {
          std::this_thread::yield();
          continue;
        }
        seen = now;
        if (watch.complete() != (now % 2 == 0)) ++wrong;
        ++answered;
      }
    });
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int flip = 1; flip <= kFlips && std::chrono::steady_clock::now() < give_up; ++flip) {
    // Odd generations lack config.json. The change is complete before the generation
    // moves on, and the readers' calls start after they see the new generation.
    if (flip % 2 == 1) {
      fs::remove(dir / "config.json");
    } else {
      write_file(dir / "config.json", "{}");
    }
    const int target = answered.load() + kReaders;
    generation.store(flip);
    while (answered.load() < target && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
  }
  quit.store(true);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(generation.load(), kFlips) << "timed out";
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tavren
