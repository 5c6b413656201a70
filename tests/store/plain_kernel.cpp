// Linked into a second copy of the mirror's tests: every score there comes from the
// portable kernel path, whatever this processor offers.
#include <gtest/gtest.h>

#include "store/vector_kernel.hpp"

namespace {

class PlainKernel : public ::testing::Environment {
 public:
  void SetUp() override {
    tavren::vector_kernel::force_plain();
    ASSERT_EQ(tavren::vector_kernel::path(), tavren::vector_kernel::Path::Plain);
  }
};

[[maybe_unused]] ::testing::Environment* const kPlainKernel =
    ::testing::AddGlobalTestEnvironment(new PlainKernel);

}  // namespace
