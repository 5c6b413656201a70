#include "store/vector_kernel.hpp"

#include <atomic>
#include <cstring>

namespace tavren::vector_kernel {

namespace {

template <std::size_t W>
struct Vec {
  typedef float type __attribute__((vector_size(W * sizeof(float)), may_alias));
};

// W floats per register. The bodies are instantiated inside each path's function, so
// they are compiled for that path's instruction set.
template <std::size_t W>
[[gnu::always_inline]] inline void block_body(const float* block, const float* query,
                                              std::size_t d, float* out) {
  using V = typename Vec<W>::type;
  constexpr std::size_t kVectors = kBlockLanes / W;
  V acc[kVectors] = {};
  for (std::size_t j = 0; j < d; ++j) {
    const V x = V{} + query[j];
    const float* row = block + j * kBlockLanes;
    for (std::size_t k = 0; k < kVectors; ++k) {
      acc[k] += *reinterpret_cast<const V*>(row + k * W) * x;
    }
  }
  std::memcpy(out, acc, sizeof acc);
}

template <std::size_t W>
[[gnu::always_inline]] inline void groups_body(const float* const groups[4], const float* query,
                                               std::size_t d, float* out) {
  using V = typename Vec<W>::type;
  constexpr std::size_t kPerGroup = kGroupLanes / W;
  V acc[4][kPerGroup] = {};
  const float* g0 = groups[0];
  const float* g1 = groups[1];
  const float* g2 = groups[2];
  const float* g3 = groups[3];
  for (std::size_t j = 0; j < d; ++j) {
    const V x = V{} + query[j];
    const std::size_t row = j * kBlockLanes;
    for (std::size_t k = 0; k < kPerGroup; ++k) {
      acc[0][k] += *reinterpret_cast<const V*>(g0 + row + k * W) * x;
      acc[1][k] += *reinterpret_cast<const V*>(g1 + row + k * W) * x;
      acc[2][k] += *reinterpret_cast<const V*>(g2 + row + k * W) * x;
      acc[3][k] += *reinterpret_cast<const V*>(g3 + row + k * W) * x;
    }
  }
  std::memcpy(out, acc, sizeof acc);
}

// The portable path: 128-bit vectors, which every x86-64 (SSE2) and AArch64 (NEON)
// processor has, without any architecture attribute.
void block_plain(const float* b, const float* q, std::size_t d, float* out) {
  block_body<4>(b, q, d, out);
}
void groups_plain(const float* const g[4], const float* q, std::size_t d, float* out) {
  groups_body<4>(g, q, d, out);
}

using BlockFn = void (*)(const float*, const float*, std::size_t, float*);
using GroupsFn = void (*)(const float* const[4], const float*, std::size_t, float*);

struct Kernels {
  Path path;
  BlockFn block;
  GroupsFn groups;
};

constexpr Kernels kPlain{Path::Plain, block_plain, groups_plain};

#if defined(__x86_64__) && !defined(TAVREN_PLAIN_VECTOR_KERNEL)
// Chosen by a runtime check rather than target_clones: an ifunc resolver runs before
// the sanitizer runtimes are up, and the choice can then be overridden for tests.
__attribute__((target("avx2"))) void block_avx2(const float* b, const float* q, std::size_t d,
                                                float* out) {
  block_body<8>(b, q, d, out);
}
__attribute__((target("avx2"))) void groups_avx2(const float* const g[4], const float* q,
                                                 std::size_t d, float* out) {
  groups_body<8>(g, q, d, out);
}
__attribute__((target("avx512f"))) void block_avx512(const float* b, const float* q,
                                                     std::size_t d, float* out) {
  block_body<16>(b, q, d, out);
}
__attribute__((target("avx512f"))) void groups_avx512(const float* const g[4], const float* q,
                                                      std::size_t d, float* out) {
  groups_body<16>(g, q, d, out);
}

constexpr Kernels kAvx2{Path::Avx2, block_avx2, groups_avx2};
constexpr Kernels kAvx512{Path::Avx512, block_avx512, groups_avx512};

// The kernels of `path` when this processor runs them.
const Kernels* available(Path path) {
  __builtin_cpu_init();
  switch (path) {
    case Path::Avx512:
      return __builtin_cpu_supports("avx512f") ? &kAvx512 : nullptr;
    case Path::Avx2:
      return __builtin_cpu_supports("avx2") ? &kAvx2 : nullptr;
    case Path::Plain:
      break;
  }
  return &kPlain;
}
#else
const Kernels* available(Path path) { return path == Path::Plain ? &kPlain : nullptr; }
#endif

const Kernels* detect() {
  for (Path path : {Path::Avx512, Path::Avx2}) {
    if (const Kernels* k = available(path)) return k;
  }
  return &kPlain;
}

std::atomic<const Kernels*> selected{nullptr};

const Kernels& kernels() {
  const Kernels* k = selected.load(std::memory_order_acquire);
  if (k == nullptr) {
    const Kernels* detected = detect();
    // Keeps a plain path forced meanwhile.
    selected.compare_exchange_strong(k, detected, std::memory_order_acq_rel);
    k = selected.load(std::memory_order_acquire);
  }
  return *k;
}

}  // namespace

void score_block(const float* block, const float* query, std::size_t d, float* out) {
  kernels().block(block, query, d, out);
}

void score_groups(const float* const groups[4], const float* query, std::size_t d, float* out) {
  kernels().groups(groups, query, d, out);
}

Path path() { return kernels().path; }

const char* path_name(Path path) {
  switch (path) {
    case Path::Avx2:
      return "avx2";
    case Path::Avx512:
      return "avx512f";
    case Path::Plain:
      break;
  }
  return "plain";
}

void force_plain() { force(Path::Plain); }

bool force(Path path) {
  const Kernels* k = available(path);
  if (k == nullptr) return false;
  selected.store(k, std::memory_order_release);
  return true;
}

}  // namespace tavren::vector_kernel
