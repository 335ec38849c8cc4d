/*
 * Builds per-column bitmaps of a table's protected and blocked cells, and writes such bitmaps back
 * into a table as missing values. Row r is bit r % 64 of word r / 64 in its column, so work split
 * at word boundaries never has two tasks writing one word.
 */
#include "core/generators/cell_set.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/parallel.hpp"
#include "core/generators/utils.hpp"

namespace lacuna {

CellFlags::CellFlags(const Matrix& m, std::span<const uint64_t> protected_columns)
    : protected_cells(m.rows(), m.cols()), blocked_cells(m.rows(), m.cols()) {
  const uint64_t rows = m.rows();
  const uint64_t cols = m.cols();
  // One task per stretch of 64 rows writes that stretch's word of every column.
  parallel::for_ranges((rows + 63) / 64, 64, [&](uint64_t begin, uint64_t end) {
    for (uint64_t w = begin; w < end; ++w) {
      // With 100 rows, word 1 covers rows 64 to 99 and its upper 28 bits stay clear.
      const uint64_t first = 64 * w, last = std::min(first + 64, rows);
      for (uint64_t r = first; r < last; ++r) protected_cells.set(r, protected_columns[r]);
      if (m.column_major()) {
        for (uint64_t c = 0; c < cols; ++c) {
          const double* column = m.data() + c * rows;
          uint64_t nan = 0;
          for (uint64_t r = first; r < last; ++r) nan |= uint64_t{std::isnan(column[r])} << (r - first);
          blocked_cells.word(c, w) = nan;
        }
      } else {
        for (uint64_t r = first; r < last; ++r) {
          const double* row = m.data() + r * cols;
          // Bits gather across the rows by OR, which relies on the words starting at zero.
          for (uint64_t c = 0; c < cols; ++c) blocked_cells.word(c, w) |= uint64_t{std::isnan(row[c])} << (r - first);
        }
      }
      // Blocked then means NaN or protected, so one bit answers both; the protected bits of this
      // word must already be set.
      for (uint64_t c = 0; c < cols; ++c) blocked_cells.word(c, w) |= protected_cells.word(c, w);
    }
  });
}

void mark_bits(Matrix& m, std::span<const ColumnBits* const> bitmaps) {
  if (bitmaps.empty()) return;
  const uint64_t rows = m.rows();
  const uint64_t cols = m.cols();
  const uint64_t words = (rows + 63) / 64;
  const double nan = missing_value();
  auto mark_word = [&](uint64_t c, uint64_t w) {
    uint64_t bits = 0;
    // Merging the bitmaps first writes a cell held by several of them only once.
    for (const ColumnBits* b : bitmaps) bits |= b->word(c, w);
    // Each turn clears the lowest set bit: bits 3 and 5 of word 2 mark rows 131 and 133. Bits past
    // the last row must be clear, or the write leaves the table.
    for (; bits != 0; bits &= bits - 1) m.at(64 * w + static_cast<uint64_t>(std::countr_zero(bits)), c) = nan;
  };
  if (m.column_major()) {
    parallel::for_each_index(cols, [&](uint64_t c) {
      for (uint64_t w = 0; w < words; ++w) mark_word(c, w);
    });
  } else {
    parallel::for_ranges(words, 16, [&](uint64_t begin, uint64_t end) {
      for (uint64_t w = begin; w < end; ++w) {
        for (uint64_t c = 0; c < cols; ++c) mark_word(c, w);
      }
    });
  }
}

}  // namespace lacuna
