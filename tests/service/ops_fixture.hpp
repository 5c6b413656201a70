// A service opened on a scratch data directory, for the tests of its operations.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lib/hash.hpp"
#include "service/service.hpp"
#include "support/temp_dir.hpp"

namespace tavren::test_support {

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A complete model directory keeps open's note about a missing model off the output.
    for (const char* name : {"model.onnx", "tokenizer.json", "config.json",
                             "special_tokens_map.json", "tokenizer_config.json"}) {
      write(model_ / name, "{}");
    }
    auto opened = KnowledgeService::open(data_, model_);
    ASSERT_TRUE(opened) << opened.error().message;
    service_ = std::move(opened->first);
    lock_.emplace(std::move(opened->second));
    store().set_clock([this] { return now_; });
  }

  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  const KnowledgeStore& store() const { return service_->store; }

  std::int64_t collection(const std::string& name = "c") {
    return store().create_collection(name, std::nullopt).value().id;
  }

  // Registers a document whose file lies at documents/<storage_path> with `content`.
  std::int64_t document(std::int64_t collection_id, const std::string& storage_path,
                        const std::string& content, bool write_file = true) {
    if (write_file) write(service_->documents_dir / storage_path, content);
    auto added = store().add_document(collection_id, "doc.txt", std::string("txt"), storage_path,
                                      static_cast<std::int64_t>(content.size()),
                                      sha256_hex(content));
    EXPECT_TRUE(added) << added.error().message;
    return added.value().document.id;
  }

  TempDir root_{"tavren-ops"};
  std::filesystem::path data_ = root_ / "data";
  std::filesystem::path model_ = root_ / "model";
  std::shared_ptr<KnowledgeService> service_;
  std::optional<DataDirLock> lock_;
  // The store's clock; tests move it.
  std::int64_t now_ = 1'700'000'000;
};

}  // namespace tavren::test_support
