// Reading a statement's result rows into a vector.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "lib/result.hpp"
#include "store/sqlite.hpp"

namespace tavren {

// Every remaining row of `stmt`, each turned into a value by `read`.
template <class Read>
auto collect_rows(sqlite::Statement& stmt, Read read)
    -> DbResult<std::vector<std::invoke_result_t<Read, const sqlite::Statement&>>> {
  std::vector<std::invoke_result_t<Read, const sqlite::Statement&>> rows;
  for (;;) {
    TAVREN_TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    rows.push_back(read(stmt));
  }
  return rows;
}

inline std::int64_t read_first_int(const sqlite::Statement& row) { return row.column_int64(0); }

}  // namespace tavren
