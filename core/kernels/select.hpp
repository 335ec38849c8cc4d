// Selection of order statistics per column of a Matrix, without sorting or copying the columns:
// the cell of a given rank among a column's selected cells, ordered by (key, row).
//
// The method is the sampling step of Floyd and Rivest's SELECT. A fixed, evenly spaced sample
// of rows puts two keys lo <= hi around the wanted rank; one pass over the table then counts per
// column the selected cells below lo, equal to lo and equal to hi, and collects the few cells
// strictly between. When the rank falls among the collected cells, a small nth_element finds it;
// when it falls on lo or hi, the per-band counts lead to the one band that holds its row. A rank
// that the bracket misses (unlikely, the bracket is wide by several standard deviations of the
// sample) is found by a second pass whose bracket is the whole key range. The sample only
// decides how much work a pass does, never its result. Pure C++.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/table.hpp"
#include "core/fault.hpp"
#include "core/parallel.hpp"
#include "core/kernels/order.hpp"
#include "core/kernels/scan.hpp"
#include "core/kernels/select_rows.hpp"

namespace lacuna {

// The cells of a column that take part in a selection, and their keys: the cells holding a
// number, except (when kProtected) the protected cell of each row; keyed under the ordering with
// the column's sample (MIN keys are the totalOrder keys of the values).
template <Ordering kOrdering, bool kProtected>
struct ValueRule {
  static constexpr Ordering kOrder = kOrdering;  // lets a row-major pass count four columns at once
  std::span<const uint64_t> protected_columns;  // per row, when kProtected
  std::span<const double> samples;              // per column, for GM

  struct Column {
    uint64_t column;
    const uint64_t* protected_columns;
    double sample;
    bool selected(uint64_t row, double v) const {
      return !std::isnan(v) & (!kProtected || protected_columns[row] != column);
    }
    uint64_t key(uint64_t, double v) const { return order_key<kOrdering>(v, sample); }
  };

  Column column(uint64_t j) const {
    return {j, protected_columns.data(), kOrdering == Ordering::kGm ? samples[j] : 0.0};
  }
  // The per-row list that the selection reads.
  std::span<const uint64_t> per_row() const { return kProtected ? protected_columns : std::span<const uint64_t>{}; }
};

// One selection pass over the listed columns of `m` (a column at each slot, ascending).
template <class Rule>
class BracketSelection {
 public:
  BracketSelection(const Matrix& m, const Rule& rule, std::span<const uint64_t> columns)
      : m_(m), rule_(rule), columns_(columns.begin(), columns.end()), bands_(m.rows()),
        sample_rows_(std::min<uint64_t>(m.rows(), kSampleRows)), slots_(columns_.size()) {}

  // Reads the sample of every column: the selected cells among evenly spaced rows.
  void take_samples() {
    parallel::for_each_index(columns_.size(), [&](uint64_t s) {
      auto column = rule_.column(columns_[s]);
      std::vector<uint64_t>& keys = slots_[s].sample;
      keys.clear();
      for (uint64_t i = 0; i < sample_rows_; ++i) {
        uint64_t r = sample_row(i);
        double v = m_.at(r, columns_[s]);
        if (column.selected(r, v)) keys.push_back(column.key(r, v));
      }
    });
  }

  // The sampled selected cells of a slot, scaled up to the whole column.
  uint64_t estimated_count(uint64_t slot) const {
    if (sample_rows_ == 0) return 0;
    return static_cast<uint64_t>(static_cast<double>(slots_[slot].sample.size()) * static_cast<double>(m_.rows()) /
                                 static_cast<double>(sample_rows_));
  }

  // Sets the slot's bracket around ranks [first, last] from its sample (take_samples first).
  void bracket(uint64_t slot, uint64_t first, uint64_t last) {
    if (sample_rows_ == 0) return;
    std::vector<uint64_t>& keys = slots_[slot].sample;
    const double fraction = static_cast<double>(sample_rows_) / static_cast<double>(m_.rows());
    // The number of sampled cells below the rank-k cell is about k * fraction, with a standard
    // deviation of about sqrt(k * fraction * (1 - fraction)).
    auto margin = [&](double position) {
      return static_cast<int64_t>(std::ceil(4.0 * std::sqrt(position * (1.0 - fraction)))) + 2;
    };
    double low = static_cast<double>(first) * fraction;
    double high = static_cast<double>(last) * fraction;
    int64_t size = static_cast<int64_t>(keys.size());
    int64_t lo_at = static_cast<int64_t>(std::floor(low)) - margin(low);
    int64_t hi_at = static_cast<int64_t>(std::ceil(high)) + margin(high);
    Slot& slot_state = slots_[slot];
    slot_state.hi = std::numeric_limits<uint64_t>::max();
    slot_state.lo = 0;
    if (hi_at < size) {
      std::nth_element(keys.begin(), keys.begin() + hi_at, keys.end());
      slot_state.hi = keys[static_cast<size_t>(hi_at)];
    }
    if (lo_at >= 0 && lo_at < std::min(hi_at, size)) {
      std::nth_element(keys.begin(), keys.begin() + lo_at, keys.begin() + std::min(hi_at, size));
      slot_state.lo = keys[static_cast<size_t>(lo_at)];
    }
    slot_state.sample = {};
    slot_state.sample.shrink_to_fit();
  }

  // A bracket that holds every key: the pass collects the slot's whole column.
  void bracket_everything(uint64_t slot) {
    slots_[slot].lo = 0;
    slots_[slot].hi = std::numeric_limits<uint64_t>::max();
  }

  // Leaves the smallest and largest keys out of the pass, for callers that do not ask for them.
  void skip_extremes() { extremes_ = false; }

  // The pass: counts and collects every slot's cells against its bracket.
  void scan() {
    const uint64_t count = columns_.size();
    tallies_.assign(bands_.count() * count, Tally{});
    if (extremes_) {
      tally_pass<true>();
    } else {
      tally_pass<false>();
    }
    parallel::for_each_index(count, [&](uint64_t s) {
      Slot& slot = slots_[s];
      slot.totals = {};
      slot.least = std::numeric_limits<uint64_t>::max();
      slot.greatest = 0;
      uint64_t between = 0;
      for (uint64_t b = 0; b < bands_.count(); ++b) {
        const Tally& t = tallies_[b * count + s];
        slot.totals.selected += t.selected;
        slot.totals.below += t.below;
        slot.totals.at_lo += t.at_lo;
        slot.totals.at_hi += t.at_hi;
        slot.least = std::min(slot.least, t.least);
        slot.greatest = std::max(slot.greatest, t.greatest);
        between += t.between.size();
      }
      slot.between.clear();
      slot.between.reserve(between);
      for (uint64_t b = 0; b < bands_.count(); ++b) {
        auto& cells = tallies_[b * count + s].between;
        slot.between.insert(slot.between.end(), cells.begin(), cells.end());
        cells = {};
      }
    });
  }

  // After scan(): the selected cells of a slot, and (unless skipped) their smallest and largest
  // keys.
  uint64_t selected(uint64_t slot) const { return slots_[slot].totals.selected; }
  uint64_t least_key(uint64_t slot) const { return slots_[slot].least; }
  uint64_t greatest_key(uint64_t slot) const { return slots_[slot].greatest; }

  // After scan(): the cell of the given rank in the slot, or nullopt when the bracket missed it.
  // The row is found only when `with_row`. Slots may be asked in parallel, one task per slot.
  std::optional<KeyRow> find(uint64_t slot, uint64_t rank, bool with_row) {
    Slot& s = slots_[slot];
    if (rank < s.totals.below) return std::nullopt;
    rank -= s.totals.below;
    if (rank < s.totals.at_lo) return KeyRow{s.lo, with_row ? tie_row(slot, true, rank) : 0};
    rank -= s.totals.at_lo;
    if (rank < s.between.size()) {
      auto nth = s.between.begin() + static_cast<std::ptrdiff_t>(rank);
      std::nth_element(s.between.begin(), nth, s.between.end());
      return *nth;
    }
    rank -= s.between.size();
    if (rank < s.totals.at_hi) return KeyRow{s.hi, with_row ? tie_row(slot, false, rank) : 0};
    return std::nullopt;
  }

  // After scan(): the cells of ranks first <= last in the slot, both or neither (nullopt when the
  // bracket missed one). When both fall among the collected cells, the cell of rank `first` is
  // found among those that the selection of rank `last` put before it, not among all of them
  // again (equal ranks give the same cell twice).
  std::optional<std::pair<KeyRow, KeyRow>> find_pair(uint64_t slot, uint64_t first, uint64_t last, bool with_row) {
    auto upper = find(slot, last, with_row);
    if (!upper) return std::nullopt;
    if (first == last) return std::pair{*upper, *upper};
    Slot& s = slots_[slot];
    const uint64_t start = s.totals.below + s.totals.at_lo;
    if (first >= start && last < start + s.between.size()) {
      auto nth = s.between.begin() + static_cast<std::ptrdiff_t>(first - start);
      std::nth_element(s.between.begin(), nth, s.between.begin() + static_cast<std::ptrdiff_t>(last - start));
      return std::pair{*nth, *upper};
    }
    auto lower = find(slot, first, with_row);
    if (!lower) return std::nullopt;
    return std::pair{*lower, *upper};
  }

 private:
  static constexpr uint64_t kSampleRows = 16384;

  struct Counts {
    uint64_t selected = 0;
    uint64_t below = 0;  // key < lo
    uint64_t at_lo = 0;  // key == lo
    uint64_t at_hi = 0;  // key == hi, when hi != lo
  };
  struct Tally : Counts {
    uint64_t least = std::numeric_limits<uint64_t>::max();
    uint64_t greatest = 0;
    std::vector<KeyRow> between;  // lo < key < hi
  };
  struct Slot {
    std::vector<uint64_t> sample;
    uint64_t lo = 0;
    uint64_t hi = std::numeric_limits<uint64_t>::max();
    Counts totals;
    uint64_t least = 0;
    uint64_t greatest = 0;
    std::vector<KeyRow> between;
  };

  template <bool kExtremes>
  void tally_pass() {
    const uint64_t count = columns_.size();
    if constexpr (requires { Rule::kOrder; }) {
      if (!m_.column_major() && m_.cols() >= 4 && select_rows::available()) return tally_groups(kExtremes);
    }
    scan::for_runs(m_, bands_, columns_, rule_.per_row(), [&](uint64_t band, const scan::Run<const double>& run) {
      auto column = rule_.column(run.column);
      Tally& t = tallies_[band * count + run.slot];
      const uint64_t lo = slots_[run.slot].lo;
      const uint64_t hi = slots_[run.slot].hi;
      const uint64_t distinct = lo != hi;
      uint64_t selected = 0, below = 0, at_lo = 0, at_hi = 0;
      uint64_t least = t.least, greatest = t.greatest;
      const double* cell = run.first;
      for (uint64_t r = run.begin; r < run.end; ++r, cell += run.stride) {
        double v = *cell;
        uint64_t take = column.selected(r, v);
        uint64_t key = column.key(r, v);
        selected += take;
        below += take & (key < lo);
        at_lo += take & (key == lo);
        at_hi += take & (key == hi) & distinct;
        if constexpr (kExtremes) {
          least = take && key < least ? key : least;
          greatest = take && key > greatest ? key : greatest;
        }
        if (take & (key > lo) & (key < hi)) [[unlikely]] t.between.push_back({key, r});
      }
      t.selected += selected;
      t.below += below;
      t.at_lo += at_lo;
      t.at_hi += at_hi;
      t.least = least;
      t.greatest = greatest;
    });
  }

  // The pass on a row-major table: the listed columns in groups of four adjacent ones (the last
  // group ends at the last column, its lanes that an earlier group counts left inactive), each
  // group counted over a tile of rows that stays in cache while its groups read it.
  void tally_groups(bool extremes) {
    const uint64_t count = columns_.size();
    const uint64_t cols = m_.cols();
    std::vector<select_rows::Group> groups;
    for (uint64_t s = 0; s < count; ++s) {
      const uint64_t c = columns_[s];
      const uint64_t first = std::min(c / 4 * 4, cols - 4);
      if (groups.empty() || groups.back().column != first) groups.push_back({.column = first});
      select_rows::Group& g = groups.back();
      const uint64_t lane = c - first;
      g.slot[lane] = s;
      g.active[lane] = ~uint64_t{0};
      g.lo[lane] = slots_[s].lo;
      g.hi[lane] = slots_[s].hi;
      g.distinct[lane] = slots_[s].lo != slots_[s].hi ? ~uint64_t{0} : 0;
      g.sample[lane] = rule_.column(c).sample;
    }
    constexpr uint64_t kGroupsPerBlock = 64;
    constexpr uint64_t kTileBytes = 16384;
    const uint64_t blocks = (groups.size() + kGroupsPerBlock - 1) / kGroupsPerBlock;
    const uint64_t* per_row = rule_.per_row().empty() ? nullptr : rule_.per_row().data();
    const double* cells = m_.data();
    const Ordering ordering = Rule::kOrder;
    parallel::for_each_index(bands_.count() * blocks, [&](uint64_t unit) {
      const uint64_t band = unit / blocks;
      const uint64_t first_group = unit % blocks * kGroupsPerBlock;
      const uint64_t last_group = std::min<uint64_t>(first_group + kGroupsPerBlock, groups.size());
      std::vector<select_rows::Group> block(groups.begin() + static_cast<std::ptrdiff_t>(first_group),
                                            groups.begin() + static_cast<std::ptrdiff_t>(last_group));
      for (select_rows::Group& g : block) {
        for (int l = 0; l < 4; ++l) {
          if (g.active[l]) g.between[l] = &tallies_[band * count + g.slot[l]].between;
        }
      }
      const uint64_t span = block.back().column + 4 - block.front().column;
      const uint64_t tile_rows = std::max<uint64_t>(16, kTileBytes / sizeof(double) / span);
      const uint64_t begin = bands_.begin(band);
      const uint64_t end = bands_.end(band);
      for (uint64_t tile = begin; tile < end; tile += tile_rows) {
        const uint64_t tile_end = std::min(tile + tile_rows, end);
        // The next tile's cells are asked for ahead when the block reads whole rows (a block of
        // a wide table would fetch the other blocks' cells too).
        if (blocks == 1) {
          scan::prefetch_lines(cells + tile_end * cols, cells + std::min(tile_end + tile_rows, end) * cols);
        }
        for (select_rows::Group& g : block) select_rows::tally(ordering, extremes, cells, cols, per_row, tile, tile_end, g);
      }
      for (const select_rows::Group& g : block) {
        for (int l = 0; l < 4; ++l) {
          if (!g.active[l]) continue;
          Tally& t = tallies_[band * count + g.slot[l]];
          t.selected += g.selected[l];
          t.below += g.below[l];
          t.at_lo += g.at_lo[l];
          t.at_hi += g.at_hi[l];
          t.least = std::min(t.least, g.least[l]);
          t.greatest = std::max(t.greatest, g.greatest[l]);
        }
      }
    });
  }

  uint64_t sample_row(uint64_t i) const {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(i) * m_.rows() / sample_rows_);
  }

  // The row of the rank-th selected cell (in row order) whose key is the slot's lo (or hi).
  uint64_t tie_row(uint64_t slot, bool at_lo, uint64_t rank) const {
    const uint64_t count = columns_.size();
    const uint64_t key = at_lo ? slots_[slot].lo : slots_[slot].hi;
    auto column = rule_.column(columns_[slot]);
    for (uint64_t b = 0; b < bands_.count(); ++b) {
      const Tally& t = tallies_[b * count + slot];
      uint64_t here = at_lo ? t.at_lo : t.at_hi;
      if (rank >= here) {
        rank -= here;
        continue;
      }
      for (uint64_t r = bands_.begin(b); r < bands_.end(b); ++r) {
        double v = m_.at(r, columns_[slot]);
        if (column.selected(r, v) && column.key(r, v) == key && rank-- == 0) return r;
      }
      break;
    }
    fault("selection lost the row of a tied key");
  }

  const Matrix& m_;
  const Rule& rule_;
  std::vector<uint64_t> columns_;
  scan::Bands bands_;
  uint64_t sample_rows_;
  std::vector<Slot> slots_;
  std::vector<Tally> tallies_;
  bool extremes_ = true;
};

// The cells of ranks first[s] and last[s] (first <= last < the column's selected count) among
// the selected cells of each listed column, by (key, row); rows only when `with_row`.
template <class Rule>
std::vector<std::pair<KeyRow, KeyRow>> select_ranks(const Matrix& m, const Rule& rule,
                                                    std::span<const uint64_t> columns,
                                                    std::span<const uint64_t> first,
                                                    std::span<const uint64_t> last, bool with_row) {
  std::vector<std::pair<KeyRow, KeyRow>> found(columns.size());
  if (columns.empty()) return found;
  std::vector<uint64_t> missed;
  {
    BracketSelection<Rule> selection(m, rule, columns);
    selection.skip_extremes();
    selection.take_samples();
    parallel::for_each_index(columns.size(), [&](uint64_t s) { selection.bracket(s, first[s], last[s]); });
    selection.scan();
    std::vector<char> hit(columns.size());
    parallel::for_each_index(columns.size(), [&](uint64_t s) {
      auto pair = selection.find_pair(s, first[s], last[s], with_row);
      hit[s] = pair.has_value();
      if (pair) found[s] = *pair;
    });
    for (uint64_t s = 0; s < columns.size(); ++s) {
      if (!hit[s]) missed.push_back(s);
    }
  }
  if (missed.empty()) return found;
  std::vector<uint64_t> missed_columns;
  for (uint64_t s : missed) missed_columns.push_back(columns[s]);
  BracketSelection<Rule> selection(m, rule, missed_columns);
  selection.skip_extremes();
  for (uint64_t i = 0; i < missed.size(); ++i) selection.bracket_everything(i);
  selection.scan();
  parallel::for_each_index(missed.size(), [&](uint64_t i) {
    uint64_t s = missed[i];
    auto pair = selection.find_pair(i, first[s], last[s], with_row);
    if (!pair) fault("selection rank beyond its column");
    found[s] = *pair;
  });
  return found;
}

}  // namespace lacuna
