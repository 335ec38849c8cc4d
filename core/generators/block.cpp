// BLOCK mode: non-overlapping rectangles placed at random until the target is met. A block is
// checked against per-column sets of missing rows (the input's NaN rows, sorted, and the row
// intervals of the blocks accepted so far) instead of visiting its cells; the cells are marked
// once every block is placed.
#include <algorithm>
#include <cmath>
#include <map>
#include <span>
#include <vector>

#include "core/cancel.hpp"
#include "core/parallel.hpp"
#include "core/generators/mnar.hpp"
#include "core/kernels/marking.hpp"

namespace lacuna {
namespace {

// The missing rows of one column: those NaN in the input and those removed by accepted blocks.
class MissingRows {
 public:
  // Whether any row of [begin, end) is missing.
  bool any_in(uint64_t begin, uint64_t end) const {
    auto nan = std::lower_bound(input_nan_.begin(), input_nan_.end(), begin);
    if (nan != input_nan_.end() && *nan < end) return true;
    auto after = removed_.lower_bound(end);  // first interval starting at or after `end`
    if (after == removed_.begin()) return false;
    return std::prev(after)->second > begin;
  }
  void add_removed(uint64_t begin, uint64_t end) { removed_.emplace(begin, end); }
  std::vector<uint64_t>& input_nan() { return input_nan_; }

 private:
  std::vector<uint64_t> input_nan_;        // ascending
  std::map<uint64_t, uint64_t> removed_;   // begin -> end of disjoint intervals
};

// The NaN rows of every column, ascending, from one pass over the table in memory order.
std::vector<MissingRows> missing_rows(const Matrix& m) {
  const uint64_t rows = m.rows();
  const uint64_t cols = m.cols();
  std::vector<MissingRows> missing(cols);
  // Most tables hold no NaN: a stretch is first tested as a whole, without branches.
  auto any_nan = [](const double* cells, uint64_t count) {
    bool any = false;
    for (uint64_t i = 0; i < count; ++i) any |= std::isnan(cells[i]);
    return any;
  };
  if (m.column_major()) {
    parallel::for_each_index(cols, [&](uint64_t j) {
      const double* column = m.data() + j * rows;
      if (!any_nan(column, rows)) return;
      for (uint64_t r = 0; r < rows; ++r) {
        if (std::isnan(column[r])) missing[j].input_nan().push_back(r);
      }
    });
    return missing;
  }
  // Row stretches, each gathering its NaN rows per column; then joined stretch after stretch.
  constexpr uint64_t kStretch = uint64_t{1} << 14;
  std::vector<std::vector<std::vector<uint64_t>>> found((rows + kStretch - 1) / kStretch);
  parallel::for_each_index(found.size(), [&](uint64_t t) {
    const uint64_t first = t * kStretch, last = std::min(first + kStretch, rows);
    if (!any_nan(m.data() + first * cols, (last - first) * cols)) return;
    found[t].resize(cols);
    for (uint64_t r = first; r < last; ++r) {
      const double* row = m.data() + r * cols;
      for (uint64_t c = 0; c < cols; ++c) {
        if (std::isnan(row[c])) found[t][c].push_back(r);
      }
    }
  });
  parallel::for_each_index(cols, [&](uint64_t j) {
    std::vector<uint64_t>& nan_rows = missing[j].input_nan();
    for (auto& stretch : found) {
      if (!stretch.empty()) nan_rows.insert(nan_rows.end(), stretch[j].begin(), stretch[j].end());
    }
  });
  return missing;
}

struct Block {
  uint64_t r0, h, c0, w;
};

// Sets the cells of the blocks to the quiet NaN, a band of rows at a time: the band's part of
// every block that meets it is marked while the band is in the cache, so that each stretch of
// the table is fetched once however many blocks share its rows.
void mark_blocks(Matrix& m, std::span<const Block> blocks) {
  if (blocks.empty()) return;
  const uint64_t band = std::max<uint64_t>(64, (uint64_t{1} << 15) / m.cols());  // about 256 KiB of cells
  const uint64_t bands = (m.rows() + band - 1) / band;
  std::vector<std::vector<uint64_t>> meeting(bands);  // the blocks that meet each band
  for (uint64_t b = 0; b < blocks.size(); ++b) {
    for (uint64_t k = blocks[b].r0 / band; k <= (blocks[b].r0 + blocks[b].h - 1) / band; ++k) {
      meeting[k].push_back(b);
    }
  }
  const double nan = missing_value();
  parallel::for_each_index(bands, [&](uint64_t k) {
    const uint64_t first = k * band, last = std::min(first + band, m.rows());
    for (uint64_t b : meeting[k]) {
      const Block& block = blocks[b];
      const uint64_t begin = std::max(first, block.r0), end = std::min(last, block.r0 + block.h);
      if (m.column_major()) {
        for (uint64_t c = block.c0; c < block.c0 + block.w; ++c) {
          for (uint64_t r = begin; r < end; ++r) m.at(r, c) = nan;
        }
      } else {
        for (uint64_t r = begin; r < end; ++r) {
          for (uint64_t c = block.c0; c < block.c0 + block.w; ++c) m.at(r, c) = nan;
        }
      }
    }
  });
}

}  // namespace

Removal remove_blocks(const BlockMode& mode, Matrix& m, uint64_t protected_column, uint64_t target,
                      RandomSource& source) {
  // Nothing to remove: no block is drawn, and the table need not be read.
  if (target == 0) return {};
  const uint64_t rows = m.rows();
  const uint64_t cols = m.cols();
  std::vector<MissingRows> missing = missing_rows(m);
  uint64_t eligible = 0;
  for (uint64_t j = 0; j < cols; ++j) {
    if (j != protected_column) eligible += rows - missing[j].input_nan().size();
  }
  Removal removal;
  // Accepted blocks are checked against `missing`, never against the table: they are marked
  // after the last is drawn, in one pass.
  std::vector<Block> blocks;
  cancel::Pacer pacer;  // a draw per step: rejected blocks can take most of a long call
  while (removal.placed < target) {
    // Every accepted block held only eligible cells; with none left no block can be accepted.
    if (removal.placed == eligible) {
      removal.ended_short = true;
      break;
    }
    uint64_t remaining = target - removal.placed;
    uint64_t bw = saturating_u64(static_cast<double>(cols) * mode.max_width);
    uint64_t bh = saturating_u64(static_cast<double>(rows) * mode.max_height);
    bh = bh > 0 ? bh - 1 : 0;
    while (true) {
      pacer.step();
      uint64_t c0 = source.draw_below(cols);
      uint64_t r0 = source.draw_below(rows);
      uint64_t bound = std::min(cols - c0, bw);
      uint64_t w = 1 + source.draw_below(bound == 0 ? 1 : bound);
      bound = std::min(rows - r0, bh);
      uint64_t h = 1 + source.draw_below(bound == 0 ? 1 : bound);
      if (w * h > remaining) continue;
      bool rejected = protected_column >= c0 && protected_column < c0 + w;
      for (uint64_t c = c0; !rejected && c < c0 + w; ++c) rejected = missing[c].any_in(r0, r0 + h);
      if (rejected) {
        bw = bw > 0 ? bw - 1 : 0;
        bh = bh > 0 ? bh - 1 : 0;
        continue;
      }
      for (uint64_t c = c0; c < c0 + w; ++c) missing[c].add_removed(r0, r0 + h);
      blocks.push_back({r0, h, c0, w});
      removal.placed += w * h;
      break;
    }
  }
  mark_blocks(m, blocks);
  return removal;
}

}  // namespace lacuna
