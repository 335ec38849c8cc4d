// BLOCK mode: non-overlapping rectangles placed at random until the target is met. A block is
// checked against per-column sets of missing rows (the input's NaN rows, sorted, and the row
// intervals of the blocks accepted so far) instead of visiting its cells.
#include <algorithm>
#include <cmath>
#include <map>

#include "core/cancel.hpp"
#include "core/parallel.hpp"
#include "core/generators/mnar.hpp"
#include "core/generators/utils.hpp"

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
  const double nan = missing_value();
  Removal removal;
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
      parallel::for_ranges(h, 4096, [&](uint64_t begin, uint64_t end) {
        for (uint64_t r = r0 + begin; r < r0 + end; ++r) {
          for (uint64_t c = c0; c < c0 + w; ++c) m.at(r, c) = nan;
        }
      });
      removal.placed += w * h;
      break;
    }
  }
  return removal;
}

}  // namespace lacuna
