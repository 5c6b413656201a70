// The kernel check without the test framework, for builds where only the compiler is
// at hand (the cross-built AArch64 check run under emulation). Exit status 0 when every
// score equals the sequential sum.
#include <cstdio>

#include "vector_kernel_check.hpp"

int main() {
  using namespace tavren::vector_kernel;
  std::size_t mismatches = 0;
  for (std::size_t d : {1, 7, 8, 16, 1024}) mismatches += count_mismatches(d, d + 1);
  std::printf("vector kernel %s: %zu mismatches\n", path_name(path()), mismatches);
  return mismatches == 0 ? 0 : 1;
}
