#include "lib/hash.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace tavren {
namespace {

TEST(HexLower, TwoZeroPaddedLowerCaseDigitsPerByte) {
  const std::vector<std::uint8_t> bytes = {0x0a, 0x00, 0xff, 0x10, 0xab};
  EXPECT_EQ(hex_lower(bytes), "0a00ff10ab");
  EXPECT_EQ(hex_lower(std::string_view("\x0a", 1)), "0a");
  EXPECT_EQ(hex_lower(std::string_view()), "");
}

TEST(Sha256Hex, KnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex_lower(c.input));
    std::string hex = sha256_hex(c.input);
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex, c.digest);
    EXPECT_EQ(hash_device_token(c.input), hex);
    EXPECT_EQ(hex_lower(sha256(c.input)), hex);
  }
}

class Sha256File : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/sha256_file_XXXXXX";
    fd_ = ::mkstemp(name);
    ASSERT_GE(fd_, 0);
    path_ = name;
    for (int i = 0; i < 10000; ++i) content_.push_back(static_cast<char>(i * 7 % 251));
    ASSERT_EQ(::write(fd_, content_.data(), content_.size()),
              static_cast<ssize_t>(content_.size()));
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }

  int fd_ = -1;
  std::string path_;
  std::string content_;
};

TEST_F(Sha256File, HashesFromCurrentPositionThroughAnyBufferSize) {
  struct Case {
    off_t start;
    std::size_t buffer;
  };
  const Case cases[] = {{0, 1}, {0, 7}, {0, 65536}, {1234, 7}, {1234, 1 << 20}, {10000, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "/" + std::to_string(c.buffer));
    ASSERT_EQ(::lseek(fd_, c.start, SEEK_SET), c.start);
    auto hex = sha256_file_hex(fd_, c.buffer);
    ASSERT_TRUE(hex.ok());
    EXPECT_EQ(*hex, sha256_hex(std::string_view(content_).substr(c.start)));
  }
}

TEST_F(Sha256File, ReadErrorIsReturned) {
  int write_only = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(write_only, 0);
  auto hex = sha256_file_hex(write_only, 4096);
  ::close(write_only);
  ASSERT_FALSE(hex.ok());
  EXPECT_EQ(hex.error(), std::error_code(EBADF, std::system_category()));
}

}  // namespace
}  // namespace tavren
