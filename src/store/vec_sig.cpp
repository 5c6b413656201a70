#include "store/store.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tavren {

namespace {

constexpr std::uint64_t kSplitMixIncrement = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kSplitMixMul1 = 0xBF58476D1CE4E5B9ULL;
constexpr std::uint32_t kSplitMixMul2Low = 0x133111EBU;

static_assert(VEC_SIG_BITS == 16, "one std::uint16_t of plane signs per component");

// Whether plane `plane` adds (rather than subtracts) component `index`. The stream of
// plane j starts at (j+1)*kSplitMixMul1 and advances by the increment once per
// component, so any index is reachable directly; only the lowest output bit matters,
// which the low 32 bits of the second multiplication already determine.
bool plane_adds(int plane, std::uint64_t index) {
  const std::uint64_t state = static_cast<std::uint64_t>(plane + 1) * kSplitMixMul1 +
                              index * kSplitMixIncrement;
  const std::uint64_t z = (state ^ (state >> 30)) * kSplitMixMul1;
  std::uint32_t w = static_cast<std::uint32_t>(z ^ (z >> 27)) * kSplitMixMul2Low;
  w ^= w >> 31;
  return (w & 1U) != 0;
}

// Plane signs per component index: bit j of entry i is plane_adds(j, i). Entries only
// ever get appended and a published table is never modified, so callers read a
// snapshot without holding the lock.
using PlaneTable = std::vector<std::uint16_t>;

std::shared_ptr<const PlaneTable> plane_table(std::size_t dimension) {
  static std::mutex mutex;
  static std::shared_ptr<const PlaneTable> table = std::make_shared<const PlaneTable>();
  std::lock_guard lock(mutex);
  if (table->size() < dimension) {
    auto grown = std::make_shared<PlaneTable>(*table);
    grown->reserve(dimension);
    for (std::size_t i = table->size(); i < dimension; ++i) {
      std::uint16_t signs = 0;
      for (int j = 0; j < VEC_SIG_BITS; ++j) {
        if (plane_adds(j, i)) signs = static_cast<std::uint16_t>(signs | (1U << j));
      }
      grown->push_back(signs);
    }
    table = std::move(grown);
  }
  return table;
}

}  // namespace

std::uint16_t compute_vec_sig(std::span<const float> vector) {
  if (vector.empty()) return VEC_SIG_EMPTY;
  const auto table = plane_table(vector.size());
  const std::uint16_t* signs = table->data();

  // Each plane's sum still runs over the components in index order; the planes are
  // merely interleaved, which leaves every rounding step unchanged.
  std::array<float, VEC_SIG_BITS> sums{};
  for (std::size_t i = 0; i < vector.size(); ++i) {
    const float x = vector[i];
    const unsigned s = signs[i];
    for (int j = 0; j < VEC_SIG_BITS; ++j) {
      sums[j] = ((s >> j) & 1U) != 0 ? sums[j] + x : sums[j] - x;
    }
  }

  // >= keeps -0.0 positive and sends NaN to a cleared bit.
  std::uint16_t sig = 0;
  for (int j = 0; j < VEC_SIG_BITS; ++j) {
    if (sums[j] >= 0.0F) sig = static_cast<std::uint16_t>(sig | (1U << j));
  }
  return sig;
}

namespace {

// The signature of a stored `vec` blob: its whole little-endian floats, any 1 to 3
// trailing bytes ignored; a blob without one whole float is treated as empty.
std::uint16_t blob_vec_sig(std::span<const std::uint8_t> blob) {
  const std::size_t count = blob.size() / 4;
  if (count == 0) return VEC_SIG_EMPTY;
  std::vector<float> vector(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* b = blob.data() + 4 * i;
    const std::uint32_t bits = std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) |
                               (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
    std::memcpy(&vector[i], &bits, 4);
  }
  return compute_vec_sig(vector);
}

}  // namespace

DbResult<std::uint64_t> KnowledgeStore::backfill_vec_sig(std::uint64_t batch) const {
  const std::uint64_t limit = batch == 0 ? 1 : std::min(batch, VEC_SIG_BACKFILL_MAX);
  return with_writer([&](sqlite::Connection& db) -> DbResult<std::uint64_t> {
    TAVREN_TRY_ASSIGN(auto tx, sqlite::Transaction::begin(db));

    // The whole batch is read before the first update touches the table.
    std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>> rows;
    {
      TAVREN_TRY_ASSIGN(auto select,
                        db.prepare_cached("SELECT id,vec FROM chunks WHERE vec_sig IS NULL "
                                          "ORDER BY id LIMIT ?1"));
      TAVREN_TRY(select->bind(1, static_cast<std::int64_t>(limit)));
      for (;;) {
        TAVREN_TRY_ASSIGN(bool row, select->step());
        if (!row) break;
        const auto blob = select->column_blob(1);
        rows.emplace_back(select->column_int64(0),
                          std::vector<std::uint8_t>(blob.begin(), blob.end()));
      }
    }

    TAVREN_TRY_ASSIGN(auto update, db.prepare_cached("UPDATE chunks SET vec_sig=?2 WHERE id=?1"));
    for (const auto& [id, blob] : rows) {
      TAVREN_TRY(update->bind(1, id));
      TAVREN_TRY(update->bind(2, std::int64_t{blob_vec_sig(blob)}));
      TAVREN_TRY(update->run());
      update->reset();
    }
    TAVREN_TRY(tx.commit());
    return static_cast<std::uint64_t>(rows.size());
  });
}

}  // namespace tavren
