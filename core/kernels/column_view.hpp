// One column of a Matrix seen as a strided run of values, in either memory order.
#pragma once

#include <cstdint>

#include "core/table.hpp"

namespace lacuna {

struct ColumnView {
  const double* first;
  uint64_t stride;
  double operator[](uint64_t r) const { return first[r * stride]; }
};

inline ColumnView column_view(const Matrix& m, uint64_t j) {
  if (m.column_major()) return {m.data() + j * m.rows(), 1};
  return {m.data() + j, m.cols()};
}

}  // namespace lacuna
