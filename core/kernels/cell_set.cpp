#include "core/kernels/cell_set.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/parallel.hpp"
#include "core/kernels/marking.hpp"

namespace lacuna {
namespace {

// Words of the bitmaps per task: whole words, because the cells of one word may lie in two rows.
constexpr uint64_t kWordsPerTask = 1024;

}  // namespace

CellFlags::CellFlags(const Matrix& m, std::span<const uint64_t> protected_columns)
    : protected_cells(m.rows(), m.cols()), blocked_cells(m.rows(), m.cols()) {
  const uint64_t rows = m.rows();
  const uint64_t cols = m.cols();
  const uint64_t cells = rows * cols;
  const double* data = m.data();
  parallel::for_ranges(protected_cells.words(), kWordsPerTask, [&](uint64_t begin, uint64_t end) {
    const uint64_t first = 64 * begin, last = std::min(64 * end, cells);
    // One protected cell per row: those of the rows that meet this stretch of cells.
    for (uint64_t r = first / cols; r < rows && r * cols < last; ++r) {
      const uint64_t i = r * cols + protected_columns[r];
      if (i >= first && i < last) protected_cells.word(i / 64) |= uint64_t{1} << (i % 64);
    }
    uint64_t r = first / cols, c = first % cols;  // the cell of the next bit, for a column-major table
    for (uint64_t w = begin; w < end; ++w) {
      const uint64_t count = std::min<uint64_t>(64, cells - 64 * w);
      uint64_t nan = 0;
      if (!m.column_major()) {
        // The word's cells lie side by side in the table.
        const double* cell = data + 64 * w;
        for (uint64_t k = 0; k < count; ++k) nan |= uint64_t{std::isnan(cell[k])} << k;
      } else {
        for (uint64_t k = 0; k < count; ++k) {
          nan |= uint64_t{std::isnan(data[c * rows + r])} << k;
          if (++c == cols) c = 0, ++r;
        }
      }
      blocked_cells.word(w) = nan | protected_cells.word(w);
    }
  });
}

void mark_bits(Matrix& m, std::span<const CellBits* const> bitmaps, const CellBits& except) {
  if (bitmaps.empty()) return;
  const uint64_t rows = m.rows();
  const uint64_t cols = m.cols();
  const double nan = missing_value();
  double* data = m.data();
  parallel::for_ranges(bitmaps[0]->words(), kWordsPerTask, [&](uint64_t begin, uint64_t end) {
    for (uint64_t w = begin; w < end; ++w) {
      uint64_t bits = 0;
      for (const CellBits* b : bitmaps) bits |= b->word(w);
      bits &= ~except.word(w);
      for (; bits != 0; bits &= bits - 1) {
        const uint64_t i = 64 * w + static_cast<uint64_t>(std::countr_zero(bits));
        // A row-major table's cell index is the bit's index.
        data[m.column_major() ? (i % cols) * rows + i / cols : i] = nan;
      }
    }
  });
}

}  // namespace lacuna
