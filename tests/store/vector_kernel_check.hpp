// Every kernel path against the plain sequential sum, bit for bit, on blocks of random
// vectors with mixed magnitudes (where a different order of additions shows). Shared by
// the test suite and the cross-built check that runs under emulation.
#pragma once

#include <bit>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "store/vector_kernel.hpp"

namespace tavren::vector_kernel {

// The number of lanes whose score differs from the sequential sum (0 when all agree).
inline std::size_t count_mismatches(std::size_t d, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-20, 20);
  constexpr std::size_t kBlocks = 3;
  const std::size_t floats = kBlocks * kBlockLanes * d;
  auto* blocks = static_cast<float*>(std::aligned_alloc(kBlockAlign, floats * sizeof(float) + 64));
  for (std::size_t i = 0; i < floats; ++i) blocks[i] = std::ldexp(unit(rng), exponent(rng));
  std::vector<float> query(d);
  for (float& x : query) x = std::ldexp(unit(rng), exponent(rng));
  auto expected = [&](std::size_t block, std::size_t lane) {
    float sum = 0.0f;
    const float* b = blocks + block * kBlockLanes * d;
    for (std::size_t j = 0; j < d; ++j) sum += b[j * kBlockLanes + lane] * query[j];
    return sum;
  };
  std::size_t mismatches = 0;
  float out[kBlockLanes];
  for (std::size_t b = 0; b < kBlocks; ++b) {
    score_block(blocks + b * kBlockLanes * d, query.data(), d, out);
    for (std::size_t lane = 0; lane < kBlockLanes; ++lane) {
      mismatches += std::bit_cast<std::uint32_t>(out[lane]) !=
                    std::bit_cast<std::uint32_t>(expected(b, lane));
    }
  }
  // Groups from different blocks, one repeated, as the partial scan passes them.
  const std::size_t picks[4][2] = {{0, 3}, {2, 0}, {1, 1}, {0, 3}};
  const float* groups[4];
  for (std::size_t g = 0; g < 4; ++g) {
    groups[g] = blocks + picks[g][0] * kBlockLanes * d + picks[g][1] * kGroupLanes;
  }
  score_groups(groups, query.data(), d, out);
  for (std::size_t g = 0; g < 4; ++g) {
    for (std::size_t lane = 0; lane < kGroupLanes; ++lane) {
      mismatches += std::bit_cast<std::uint32_t>(out[g * kGroupLanes + lane]) !=
                    std::bit_cast<std::uint32_t>(
                        expected(picks[g][0], picks[g][1] * kGroupLanes + lane));
    }
  }
  std::free(blocks);
  return mismatches;
}

}  // namespace tavren::vector_kernel
