// Missingness completely at random: a key per cell from its own counter-based stream, and the
// cells of a column taken by ascending key. The key of a cell depends only on the seed and the
// cell's position, never on the rest of the table or on how it is split. Pure C++.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/random_source.hpp"
#include "core/kernels/cell_grid.hpp"

namespace lacuna {

// The keys: ChaCha12 with the seed's key and nonce 1; cell (r, c) takes the (r mod 8)-th 64-bit
// value (low word first) of the block with counter c * 2^40 + floor(r / 8). The other
// counter-based streams of the kit (response patterns' nonces 2 and 3) are laid out the same way,
// with a group g in place of the column: McarKeys(seed, nonce).
class McarKeys {
 public:
  static constexpr uint64_t kNonce = 1;
  // Rows whose keys one group of blocks gives.
  static constexpr uint64_t kGroupRows = 8 * kChaChaGroup;

  explicit McarKeys(uint64_t seed, uint64_t nonce = kNonce) : key_(expand_seed(seed)), nonce_(nonce) {}

  // The keys of rows first .. first + kGroupRows - 1 of column c; `first` is a multiple of
  // kGroupRows. The keys land `step` apart in `out`.
  void group(uint64_t column, uint64_t first, uint64_t* out, uint64_t step = 1) const;
  // The key of one cell.
  uint64_t key(uint64_t row, uint64_t column) const;

 private:
  std::array<uint32_t, 8> key_;
  uint64_t nonce_;
};

// A table that the marking below fills as it goes: the grid's cells, with the missing value in the
// cells it marks (steps in cells, as in CellGrid).
struct CellTarget {
  double* base;
  int64_t row_step;
  int64_t col_step;
  double& at(uint64_t r, uint64_t c) const {
    return base[static_cast<int64_t>(r) * row_step + static_cast<int64_t>(c) * col_step];
  }
};

// The cells of each column that hold a number and are not protected (`protected_columns`, one
// column per row, or empty when nothing is protected).
std::vector<uint64_t> eligible_counts(const CellGrid& grid, std::span<const uint64_t> protected_columns);

// Marks in `mask` (rows x cols bytes, row-major) the picks[j] eligible cells of every column j
// with the smallest keys, ties to the earlier row (all of them when picks[j] >= eligible[j], the
// column's eligible count). Returns the cells marked. When `out` is given (rows x cols), it gets
// every cell of the grid, bit for bit, with the missing value in the marked cells.
uint64_t mark_smallest_keys(const CellGrid& grid, const McarKeys& keys, std::span<const uint64_t> picks,
                        std::span<const uint64_t> eligible, std::span<const uint64_t> protected_columns,
                        uint8_t* mask, const CellTarget* out = nullptr);

// The picks of each column from its eligible count.
using PicksOf = std::function<std::vector<uint64_t>(std::span<const uint64_t>)>;

// mark_smallest_keys with the picks that picks_of gives from the eligible counts; when the rows
// lie whole and side by side, the counts are found in the same pass as the keys (the bounds
// guessed from a table without missing values, a column whose guess misses selected again).
uint64_t plan_and_mark_smallest_keys(const CellGrid& grid, const McarKeys& keys,
                                     std::span<const uint64_t> protected_columns, const PicksOf& picks_of,
                                     uint8_t* mask, const CellTarget* out = nullptr);

}  // namespace lacuna
