#include "store/vector_kernel.hpp"

#include <gtest/gtest.h>

#include "vector_kernel_check.hpp"

namespace tavren::vector_kernel {
namespace {

TEST(VectorKernel, EveryPathOfThisProcessorGivesTheSequentialSums) {
  const Path detected = path();
  int paths = 0;
  for (Path p : {Path::Plain, Path::Avx2, Path::Avx512}) {
    if (!force(p)) continue;
    ++paths;
    SCOPED_TRACE(path_name(p));
    ASSERT_EQ(path(), p);
    for (std::size_t d : {1, 7, 8, 16, 1024}) {
      SCOPED_TRACE(d);
      EXPECT_EQ(count_mismatches(d, d + 1), 0U);
    }
  }
  EXPECT_GE(paths, 1);
  ASSERT_TRUE(force(detected));
}

}  // namespace
}  // namespace tavren::vector_kernel
