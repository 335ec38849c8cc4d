// MCAR keys and the selection of each column's smallest keys.
//
// A column's cells are its eligible cells of rank below picks by (key, row). The keys are
// uniform, so the rank-picks key lies close to picks / eligible of the key range: one pass over
// the table computes every key and keeps, per column, only the cells below a bound set a few
// standard deviations above that estimate; the exact cells are then selected among those few.
// A column whose bound kept too few cells (practically never) is collected again in full.
#include "core/generators/mcar.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/parallel.hpp"
#include "core/generators/scan.hpp"

namespace lacuna {

void McarKeys::group(uint64_t column, uint64_t first, uint64_t* out) const {
  uint32_t words[16 * kChaChaGroup];
  chacha_group<6>(key_, (column << 40) + first / 8, kNonce, words);
  for (uint64_t i = 0; i < kGroupRows; ++i) out[i] = words[2 * i] | (uint64_t{words[2 * i + 1]} << 32);
}

uint64_t McarKeys::key(uint64_t row, uint64_t column) const {
  uint64_t out[kGroupRows];
  group(column, row / kGroupRows * kGroupRows, out);
  return out[row % kGroupRows];
}

namespace {

// Bands of rows, each a whole number of key groups.
struct KeyBands {
  static constexpr uint64_t kRows = 256 * McarKeys::kGroupRows;
  uint64_t rows;
  uint64_t count() const { return (rows + kRows - 1) / kRows; }
  uint64_t begin(uint64_t band) const { return band * kRows; }
  uint64_t end(uint64_t band) const { return std::min(rows, begin(band) + kRows); }
};

inline bool eligible_cell(double v, std::span<const uint64_t> protected_columns, uint64_t r, uint64_t j) {
  return !std::isnan(v) && (protected_columns.empty() || protected_columns[r] != j);
}

// A key bound that, for `picks` of `eligible` uniform keys, almost surely keeps at least `picks`.
uint64_t key_bound(uint64_t picks, uint64_t eligible) {
  if (picks >= eligible) return UINT64_MAX;
  double k = static_cast<double>(picks);
  double share = (k + 8.0 * std::sqrt(k) + 32.0) / static_cast<double>(eligible);
  if (share >= 1.0) return UINT64_MAX;
  return static_cast<uint64_t>(share * 0x1p64);
}

using Keyed = std::pair<uint64_t, uint64_t>;  // (key, row)

// Appends the eligible cells of column j in rows [begin, end) whose key is at most `bound`.
void collect(const CellGrid& grid, const McarKeys& keys, std::span<const uint64_t> protected_columns, uint64_t j,
             uint64_t bound, uint64_t begin, uint64_t end, std::vector<Keyed>& out) {
  uint64_t group[McarKeys::kGroupRows];
  for (uint64_t first = begin; first < end; first += McarKeys::kGroupRows) {
    keys.group(j, first, group);
    uint64_t last = std::min(end, first + McarKeys::kGroupRows);
    for (uint64_t r = first; r < last; ++r) {
      uint64_t key = group[r - first];
      if (key <= bound && eligible_cell(grid.at(r, j), protected_columns, r, j)) out.emplace_back(key, r);
    }
  }
}

}  // namespace

std::vector<uint64_t> eligible_counts(const CellGrid& grid, std::span<const uint64_t> protected_columns) {
  const uint64_t cols = grid.cols;
  scan::Bands bands(grid.rows);
  std::vector<uint64_t> per_band(bands.count() * cols, 0);
  parallel::for_each_index(bands.count(), [&](uint64_t b) {
    uint64_t* here = per_band.data() + b * cols;
    for (uint64_t r = bands.begin(b); r < bands.end(b); ++r) {
      for (uint64_t j = 0; j < cols; ++j) here[j] += !std::isnan(grid.at(r, j));
      if (!protected_columns.empty()) here[protected_columns[r]] -= !std::isnan(grid.at(r, protected_columns[r]));
    }
  });
  std::vector<uint64_t> counts(cols, 0);
  for (uint64_t b = 0; b < bands.count(); ++b) {
    for (uint64_t j = 0; j < cols; ++j) counts[j] += per_band[b * cols + j];
  }
  return counts;
}

void mark_smallest_keys(const CellGrid& grid, const McarKeys& keys, std::span<const uint64_t> picks,
                        std::span<const uint64_t> eligible, std::span<const uint64_t> protected_columns,
                        uint8_t* mask) {
  const uint64_t cols = grid.cols;
  std::vector<uint64_t> columns, bounds;
  for (uint64_t j = 0; j < cols; ++j) {
    if (picks[j] == 0 || eligible[j] == 0) continue;
    columns.push_back(j);
    bounds.push_back(key_bound(picks[j], eligible[j]));
  }
  if (columns.empty()) return;
  KeyBands bands{grid.rows};
  std::vector<std::vector<Keyed>> kept(bands.count() * columns.size());
  parallel::for_each_index(bands.count(), [&](uint64_t b) {
    for (uint64_t s = 0; s < columns.size(); ++s) {
      collect(grid, keys, protected_columns, columns[s], bounds[s], bands.begin(b), bands.end(b),
              kept[b * columns.size() + s]);
    }
  });
  parallel::for_each_index(columns.size(), [&](uint64_t s) {
    const uint64_t j = columns[s];
    std::vector<Keyed> cells;
    for (uint64_t b = 0; b < bands.count(); ++b) {
      auto& part = kept[b * columns.size() + s];
      cells.insert(cells.end(), part.begin(), part.end());
      part = {};
    }
    const uint64_t take = std::min(picks[j], eligible[j]);
    if (cells.size() < take) {
      cells.clear();
      collect(grid, keys, protected_columns, j, UINT64_MAX, 0, grid.rows, cells);
    }
    if (take < cells.size()) std::nth_element(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(take), cells.end());
    for (uint64_t i = 0; i < take; ++i) mask[cells[i].second * cols + j] = 1;
  });
}

Removal amputate_mcar(const CellGrid& grid, uint64_t target, RandomSource& source, const McarKeys& keys,
                      uint8_t* mask) {
  std::vector<uint64_t> protected_columns = fix(grid.rows, grid.cols, source, MaxMode{});
  if (target == 0 || grid.rows == 0 || grid.cols == 0) return {};
  std::vector<uint64_t> eligible = eligible_counts(grid, protected_columns);
  ValuePlan plan = plan_passes(false, {}, eligible, target, source);
  std::vector<uint64_t> picks(grid.cols);
  for (uint64_t j = 0; j < grid.cols; ++j) picks[j] = plan.columns[j].picks;
  mark_smallest_keys(grid, keys, picks, eligible, protected_columns, mask);
  return plan.removal;
}

}  // namespace lacuna
