// Dot products of one query with many stored vectors, one SIMD lane per vector.
//
// Vectors sit in blocks of kBlockLanes, dimension-major (row j holds component j of
// every lane), so each lane adds its products one by one in index order: every score
// is bit-identical to the plain sequential sum, whichever path runs. The build forbids
// FMA contraction, and no path reassociates.
#pragma once

#include <cstddef>

namespace tavren::vector_kernel {

inline constexpr std::size_t kBlockLanes = 64;
// Lanes in one 64-byte line of a block row: the unit a partial scan reads.
inline constexpr std::size_t kGroupLanes = 16;
inline constexpr std::size_t kBlockAlign = 64;

enum class Path { Plain, Avx2, Avx512 };

// Scores of the 64 lanes of `block` into out[0..63].
void score_block(const float* block, const float* query, std::size_t d, float* out);

// Scores of four 16-lane groups, each given by its lane 0 in row 0 of its block (rows
// kBlockLanes floats apart), into out[16*g .. 16*g+15].
void score_groups(const float* const groups[4], const float* query, std::size_t d, float* out);

// The path the calls above take: the widest the processor offers, unless forced plain.
Path path();
const char* path_name(Path path);
// Makes every later call take the portable path (for tests of that path).
void force_plain();
// Makes every later call take `path`; false (nothing changes) when this processor or
// build lacks it. For tests of each path.
bool force(Path path);

}  // namespace tavren::vector_kernel
