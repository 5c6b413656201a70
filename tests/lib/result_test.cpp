#include "lib/result.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace tavren {
namespace {

// A richer error kind of some module that meets the service as its text.
struct KindedError {
  int kind;
  std::string text;
  operator Error() const { return Error(text); }
};

Result<int, KindedError> inner(bool fail) {
  if (fail) return KindedError{7, "inner failed"};
  return 41;
}

Result<std::string> outer(bool fail) {
  TAVREN_TRY_ASSIGN(int n, inner(fail));
  return std::to_string(n + 1);
}

Result<void> outer_void(bool fail) {
  TAVREN_TRY(inner(fail));
  return {};
}

TEST(Result, ErrorOfAnotherKindPassesThroughAsItsText) {
  EXPECT_EQ(outer(false).value(), "42");
  auto failed = outer(true);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "inner failed");
  EXPECT_TRUE(outer_void(false).ok());
  EXPECT_EQ(outer_void(true).error().message, "inner failed");
}

TEST(Result, TextLiteralIsAValueAndFailIsAnError) {
  Result<std::string> value = []() -> Result<std::string> { return "plain text"; }();
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "plain text");
  Result<std::string> error = []() -> Result<std::string> { return fail("出错了"); }();
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().message, "出错了");
}

TEST(Result, MoveOnlyValuesMoveOut) {
  auto make = []() -> Result<std::unique_ptr<int>> { return std::make_unique<int>(5); };
  auto use = [&]() -> Result<int> {
    TAVREN_TRY_ASSIGN(auto p, make());
    return *p;
  };
  EXPECT_EQ(use().value(), 5);
}

}  // namespace
}  // namespace tavren
