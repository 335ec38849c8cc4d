// MCAR keys and the selection of each column's smallest keys.
//
// A column's cells are its eligible cells of rank below picks by (key, row). The keys are
// uniform, so the rank-picks key lies close to picks / eligible of the key range. One pass over
// the table computes every key, marks at once the cells whose key is below a bound `low` set
// several standard deviations under that estimate, and keeps the few cells between `low` and a
// bound `high` as far above it; the cells still wanting are then selected among those few. A
// column whose bounds miss (practically never) is cleared and selected again from all its cells.
#include "core/generators/mcar.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/parallel.hpp"
#include "core/kernels/scan.hpp"
#include "core/kernels/marking.hpp"

namespace lacuna {

void McarKeys::group(uint64_t column, uint64_t first, uint64_t* out, uint64_t step) const {
  uint32_t words[16 * kChaChaGroup];
  chacha_group<6>(key_, (column << 40) + first / 8, nonce_, words);
  // Each key is two consecutive words, the first as the low half.
  for (uint64_t i = 0; i < kGroupRows; ++i) out[i * step] = words[2 * i] | (uint64_t{words[2 * i + 1]} << 32);
}

uint64_t McarKeys::key(uint64_t row, uint64_t column) const {
  uint64_t out[kGroupRows];
  group(column, row / kGroupRows * kGroupRows, out);
  return out[row % kGroupRows];
}

namespace {

// Bands of rows, each a whole number of key groups.
struct KeyBands {
  static constexpr uint64_t kRows = 64 * McarKeys::kGroupRows;
  uint64_t rows;
  uint64_t count() const { return (rows + kRows - 1) / kRows; }
  uint64_t begin(uint64_t band) const { return band * kRows; }
  uint64_t end(uint64_t band) const { return std::min(rows, begin(band) + kRows); }
};

using Keyed = std::pair<uint64_t, uint64_t>;  // (key, row)

// A column's bounds: cells with key < low are taken, cells with low <= key <= high kept for the
// selection, the others left.
struct Bounds {
  uint64_t column;
  uint64_t take;
  uint64_t low;
  uint64_t high;
};

// The key below which about `count` of `eligible` uniform keys lie (0 or the largest key beyond).
uint64_t key_at(double count, uint64_t eligible) {
  double share = count / static_cast<double>(eligible);
  if (!(share > 0.0)) return 0;
  if (share >= 1.0) return UINT64_MAX;
  return static_cast<uint64_t>(share * 0x1p64);
}

Bounds bounds_for(uint64_t column, uint64_t take, uint64_t eligible) {
  if (take >= eligible) return {column, eligible, UINT64_MAX, UINT64_MAX};
  double k = static_cast<double>(take);
  double margin = 8.0 * std::sqrt(k * (1.0 - k / static_cast<double>(eligible))) + 32.0;
  return {column, take, key_at(k - margin, eligible), key_at(k + margin, eligible)};
}

// One band of one column: the cells taken at once, and the cells kept.
struct BandPart {
  uint64_t taken = 0;
  std::vector<Keyed> kept;
};

// Marks the eligible cells of column b.column in rows [begin, end) (whole key groups, or the
// whole column) with key < b.low and keeps those with key up to b.high. When many keys fall below
// b.high (kDense), every cell's mask byte is written without a branch; otherwise only cells
// below b.high are looked at, and the mask bytes of the others stay as they are (zero).
template <bool kProtected, bool kDense>
void scan_column(const CellGrid& grid, const McarKeys& keys, std::span<const uint64_t> protected_columns,
                 const Bounds& b, uint64_t begin, uint64_t end, uint8_t* mask, BandPart& part, const CellTarget* out) {
  uint64_t group[McarKeys::kGroupRows];
  const uint64_t cols = grid.cols;
  const uint64_t j = b.column;
  const double missing = missing_value();
  // Held here, not read through `out`: the mask bytes written below could alias it.
  const CellTarget target = out != nullptr ? *out : CellTarget{nullptr, 0, 0};
  uint64_t taken = 0;
  for (uint64_t first = begin; first < end; first += McarKeys::kGroupRows) {
    keys.group(j, first, group);
    uint64_t last = std::min(end, first + McarKeys::kGroupRows);
    for (uint64_t r = first; r < last; ++r) {
      const uint64_t key = group[r - first];
      if (!kDense && key > b.high) continue;
      const double v = grid.at(r, j);
      const bool eligible = (v == v) & (!kProtected || protected_columns[r] != j);
      const bool sure = eligible & (key < b.low);
      mask[r * cols + j] = sure;
      // Dense: every cell is written (the copy of a column scanned again comes back whole).
      if (target.base != nullptr) target.at(r, j) = sure ? missing : v;
      taken += sure;
      if (eligible & (key >= b.low) & (key <= b.high)) [[unlikely]] part.kept.emplace_back(key, r);
    }
  }
  part.taken += taken;
}

void scan_column(const CellGrid& grid, const McarKeys& keys, std::span<const uint64_t> protected_columns,
                 const Bounds& b, uint64_t begin, uint64_t end, uint8_t* mask, BandPart& part,
                 const CellTarget* out) {
  const bool dense = b.high >= (uint64_t{1} << 61);  // an eighth of the keys or more
  auto run = [&]<bool kProtected>() {
    if (dense) {
      scan_column<kProtected, true>(grid, keys, protected_columns, b, begin, end, mask, part, out);
    } else {
      scan_column<kProtected, false>(grid, keys, protected_columns, b, begin, end, mask, part, out);
    }
  };
  if (protected_columns.empty()) {
    run.template operator()<false>();
  } else {
    run.template operator()<true>();
  }
}

// Rows [first, last) of a table whose rows lie whole and side by side in the grid, the mask and
// `out` (when given): every column's keys turned to rows, then each row read, marked and written
// once, a column per lane. Column j is scanned by bounds[scanned[j]] (scanned[j] == width: not
// scanned, its cells copied and its mask bytes cleared). The same cells as scan_column above.
struct RowBounds {
  std::vector<uint64_t> low;   // per column; 0 where the column is not scanned
  std::vector<uint64_t> high;  // per column; 0 where the column is not scanned
};

template <bool kOut>
[[gnu::always_inline]] inline void scan_rows_body(const double* __restrict in, uint64_t cols, const RowBounds& b, const uint64_t* __restrict keys,
               const uint64_t* __restrict protect, uint64_t n, uint8_t* __restrict mask, double* __restrict out,
               uint64_t* __restrict taken, uint64_t* __restrict present, uint64_t* __restrict sure,
               uint64_t* __restrict flagged) {
  const double missing = missing_value();
  const uint64_t* __restrict low = b.low.data();
  const uint64_t* __restrict high = b.high.data();
  for (uint64_t i = 0; i < n; ++i) {
    const double* __restrict row = in + i * cols;
    const uint64_t* __restrict key = keys + i * cols;
    double* __restrict o = kOut ? out + i * cols : nullptr;
    const uint64_t p = protect != nullptr ? protect[i] : cols;
    uint64_t kept = 0;
    // Lanes of 64 bits only, so that a row of a few columns fills whole vectors; the mask's
    // bytes are written after.
    for (uint64_t j = 0; j < cols; ++j) {
      const double v = row[j];
      const uint64_t k = key[j];
      const uint64_t eligible = static_cast<uint64_t>(v == v) & static_cast<uint64_t>(j != p);
      const uint64_t here = eligible & static_cast<uint64_t>(k < low[j]);
      sure[j] = here;
      if constexpr (kOut) o[j] = here != 0 ? missing : v;
      taken[j] += here;
      present[j] += eligible;
      kept |= eligible & static_cast<uint64_t>(k >= low[j]) & static_cast<uint64_t>(k <= high[j]);
    }
    uint8_t* __restrict m = mask + i * cols;
    for (uint64_t j = 0; j < cols; ++j) m[j] = static_cast<uint8_t>(sure[j]);
    flagged[i] = kept;
  }
}

// scan_rows_body compiled for AVX2 and for the baseline, chosen once at load time, with and
// without `out` (one function each: multiversioned functions cannot be templates).
[[gnu::target_clones("avx2", "default")]]
void scan_rows_out(const double* __restrict in, uint64_t cols, const RowBounds& b, const uint64_t* __restrict keys,
                   const uint64_t* __restrict protect, uint64_t n, uint8_t* __restrict mask, double* __restrict out,
                   uint64_t* __restrict taken, uint64_t* __restrict present, uint64_t* __restrict sure,
                   uint64_t* __restrict flagged) {
  scan_rows_body<true>(in, cols, b, keys, protect, n, mask, out, taken, present, sure, flagged);
}

[[gnu::target_clones("avx2", "default")]]
void scan_rows_mask(const double* __restrict in, uint64_t cols, const RowBounds& b, const uint64_t* __restrict keys,
                    const uint64_t* __restrict protect, uint64_t n, uint8_t* __restrict mask,
                    uint64_t* __restrict taken, uint64_t* __restrict present, uint64_t* __restrict sure,
                    uint64_t* __restrict flagged) {
  scan_rows_body<false>(in, cols, b, keys, protect, n, mask, nullptr, taken, present, sure, flagged);
}

// Marks the `take` first of the kept cells by (key, row).
void mark_first(std::vector<Keyed>& kept, uint64_t take, uint64_t column, uint64_t cols, uint8_t* mask,
                const CellTarget* out) {
  if (take < kept.size()) std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(take), kept.end());
  for (uint64_t i = 0; i < take; ++i) mask[kept[i].second * cols + column] = 1;
  if (out == nullptr) return;
  for (uint64_t i = 0; i < take; ++i) out->at(kept[i].second, column) = missing_value();
}

// Rows [begin, end) of the grid into `out`, bit for bit.
void copy_rows(const CellGrid& grid, const CellTarget& out, uint64_t begin, uint64_t end) {
  if (grid.col_step == 1 && out.col_step == 1 && grid.row_step == static_cast<int64_t>(grid.cols) &&
      out.row_step == grid.row_step) {
    std::copy_n(grid.base + static_cast<int64_t>(begin * grid.cols), (end - begin) * grid.cols,
                out.base + static_cast<int64_t>(begin * grid.cols));
    return;
  }
  for (uint64_t c = 0; c < grid.cols; ++c) {
    for (uint64_t r = begin; r < end; ++r) out.at(r, c) = grid.at(r, c);
  }
}

}  // namespace

std::vector<uint64_t> eligible_counts(const CellGrid& grid, std::span<const uint64_t> protected_columns) {
  const uint64_t cols = grid.cols;
  return scan::count_columns_by_band(grid.rows, cols, [&](uint64_t begin, uint64_t end, uint64_t* here) {
    if (grid.col_step == 1) {
      // Whole rows side by side.
      for (uint64_t r = begin; r < end; ++r) {
        const double* row = grid.base + static_cast<int64_t>(r) * grid.row_step;
        for (uint64_t j = 0; j < cols; ++j) here[j] += row[j] == row[j];
      }
    } else {
      for (uint64_t j = 0; j < cols; ++j) {
        uint64_t count = 0;
        for (uint64_t r = begin; r < end; ++r) count += !std::isnan(grid.at(r, j));
        here[j] = count;
      }
    }
    if (!protected_columns.empty()) {
      for (uint64_t r = begin; r < end; ++r) here[protected_columns[r]] -= !std::isnan(grid.at(r, protected_columns[r]));
    }
  });
}

namespace {

bool rows_whole(const CellGrid& grid, const CellTarget* out) {
  return grid.cols > 0 && grid.col_step == 1 && grid.row_step == static_cast<int64_t>(grid.cols) &&
         (out == nullptr || (out->col_step == 1 && out->row_step == grid.row_step));
}

// mark_smallest_keys, the bounds set by `picks` and `eligible`. With `picks_of` (rows laid whole
// only), those are a guess: the eligible cells are counted in the same pass, and the cells
// marked are the picks_of(counted) first of each column; a column whose guess was wrong is
// selected again from all its cells. Returns the cells marked.
uint64_t mark_keys(const CellGrid& grid, const McarKeys& keys, std::span<const uint64_t> picks,
                   std::span<const uint64_t> eligible, std::span<const uint64_t> protected_columns, uint8_t* mask,
                   const CellTarget* out, const PicksOf* picks_of) {
  const uint64_t cols = grid.cols;
  std::vector<Bounds> bounds;
  std::vector<uint64_t> takes(cols, 0);
  for (uint64_t j = 0; j < cols; ++j) {
    takes[j] = std::min(picks[j], eligible[j]);
    if (takes[j] == 0) continue;
    bounds.push_back(bounds_for(j, takes[j], eligible[j]));
  }
  const uint64_t width = bounds.size();
  KeyBands bands{grid.rows};
  std::vector<BandPart> parts(bands.count() * width);
  if (width == 0 && out == nullptr && picks_of == nullptr) return 0;
  std::vector<uint64_t> scanned(cols, width);
  for (uint64_t s = 0; s < width; ++s) scanned[bounds[s].column] = s;
  std::vector<uint64_t> present(bands.count() * cols, 0);
  if (rows_whole(grid, out)) {
    RowBounds row_bounds{std::vector<uint64_t>(cols, 0), std::vector<uint64_t>(cols, 0)};
    for (const Bounds& b : bounds) {
      row_bounds.low[b.column] = b.low;
      row_bounds.high[b.column] = b.high;
    }
    constexpr uint64_t kGroup = McarKeys::kGroupRows;
    parallel::for_each_index(bands.count(), [&](uint64_t band) {
      // The keys of columns not scanned stay the largest: neither taken nor kept.
      std::vector<uint64_t> row_keys(kGroup * cols, UINT64_MAX), taken(cols, 0), sure(cols);
      uint64_t flagged[kGroup];
      for (uint64_t first = bands.begin(band); first < bands.end(band); first += kGroup) {
        const uint64_t n = std::min(bands.end(band), first + kGroup) - first;
        for (uint64_t s = 0; s < width; ++s) {
          const uint64_t j = bounds[s].column;
          keys.group(j, first, &row_keys[j], cols);
        }
        const uint64_t* protect = protected_columns.empty() ? nullptr : protected_columns.data() + first;
        const double* in = grid.base + first * cols;
        uint8_t* m = mask + first * cols;
        if (out != nullptr) {
          scan_rows_out(in, cols, row_bounds, row_keys.data(), protect, n, m, out->base + first * cols, taken.data(),
                        &present[band * cols], sure.data(), flagged);
        } else {
          scan_rows_mask(in, cols, row_bounds, row_keys.data(), protect, n, m, taken.data(), &present[band * cols],
                         sure.data(), flagged);
        }
        for (uint64_t i = 0; i < n; ++i) {
          if (flagged[i] == 0) [[likely]] continue;
          const uint64_t r = first + i;
          for (uint64_t j = 0; j < cols; ++j) {
            const uint64_t k = row_keys[i * cols + j];
            if (k < row_bounds.low[j] || k > row_bounds.high[j]) continue;
            const double v = in[i * cols + j];
            if (v == v && (protect == nullptr || protect[i] != j)) {
              parts[band * width + scanned[j]].kept.emplace_back(k, r);
            }
          }
        }
      }
      for (uint64_t s = 0; s < width; ++s) parts[band * width + s].taken += taken[bounds[s].column];
    });
  } else {
    parallel::for_each_index(bands.count(), [&](uint64_t band) {
      // A group of rows at a time through every column, so that the rows stay in cache.
      for (uint64_t first = bands.begin(band); first < bands.end(band); first += McarKeys::kGroupRows) {
        uint64_t last = std::min(bands.end(band), first + McarKeys::kGroupRows);
        if (out != nullptr) copy_rows(grid, *out, first, last);
        for (uint64_t s = 0; s < width; ++s) {
          scan_column(grid, keys, protected_columns, bounds[s], first, last, mask, parts[band * width + s], out);
        }
      }
    });
  }
  if (picks_of != nullptr) {
    std::vector<uint64_t> counted(cols, 0);
    for (uint64_t band = 0; band < bands.count(); ++band) {
      for (uint64_t j = 0; j < cols; ++j) counted[j] += present[band * cols + j];
    }
    const std::vector<uint64_t> wanted = (*picks_of)(counted);
    for (uint64_t j = 0; j < cols; ++j) takes[j] = std::min(wanted[j], counted[j]);
  }
  uint64_t marked = 0;
  for (uint64_t take : takes) marked += take;
  parallel::for_each_index(cols, [&](uint64_t j) {
    const uint64_t s = scanned[j];
    const uint64_t take = takes[j];
    if (s == width && take == 0) return;
    uint64_t taken = 0;
    std::vector<Keyed> kept;
    for (uint64_t band = 0; s < width && band < bands.count(); ++band) {
      BandPart& part = parts[band * width + s];
      taken += part.taken;
      kept.insert(kept.end(), part.kept.begin(), part.kept.end());
      part = {};
    }
    if (s < width && taken <= take && take <= taken + kept.size()) {
      mark_first(kept, take - taken, j, cols, mask, out);
      return;
    }
    // The bounds missed (or the column was not scanned): every eligible cell of the column is
    // kept (and its mask bytes cleared, its cells in `out` copied again).
    BandPart all;
    scan_column(grid, keys, protected_columns, {j, take, 0, UINT64_MAX}, 0, grid.rows, mask, all, out);
    mark_first(all.kept, take, j, cols, mask, out);
  });
  return marked;
}

}  // namespace

uint64_t mark_smallest_keys(const CellGrid& grid, const McarKeys& keys, std::span<const uint64_t> picks,
                            std::span<const uint64_t> eligible, std::span<const uint64_t> protected_columns,
                            uint8_t* mask, const CellTarget* out) {
  return mark_keys(grid, keys, picks, eligible, protected_columns, mask, out, nullptr);
}

uint64_t plan_and_mark_smallest_keys(const CellGrid& grid, const McarKeys& keys,
                                     std::span<const uint64_t> protected_columns, const PicksOf& picks_of,
                                     uint8_t* mask, const CellTarget* out) {
  if (!rows_whole(grid, out)) {
    const std::vector<uint64_t> eligible = eligible_counts(grid, protected_columns);
    const std::vector<uint64_t> picks = picks_of(eligible);
    return mark_keys(grid, keys, picks, eligible, protected_columns, mask, out, nullptr);
  }
  // The guess: every cell holds a number.
  std::vector<uint64_t> guess(grid.cols, grid.rows);
  for (uint64_t column : protected_columns) --guess[column];
  const std::vector<uint64_t> picks = picks_of(guess);
  return mark_keys(grid, keys, picks, guess, protected_columns, mask, out, &picks_of);
}

}  // namespace lacuna
