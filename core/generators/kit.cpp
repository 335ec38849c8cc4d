// The table form over the generators' own code on a working copy, and the per-column form.
#include "core/generators/kit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "core/fault.hpp"
#include "core/parallel.hpp"
#include "core/generators/column_view.hpp"
#include "core/generators/mar.hpp"
#include "core/generators/mcar.hpp"
#include "core/generators/mnar.hpp"
#include "core/generators/nearest.hpp"
#include "core/generators/order.hpp"
#include "core/generators/utils.hpp"

namespace lacuna {
namespace {

// Marks `count` cells of one column that held a number in the image (`before`, one cell every
// `step`) and hold NaN in the copy (`after`, contiguous), their mask bytes `mask_step` apart;
// returns their number.
uint64_t mark_column(const double* before, int64_t step, const double* after, uint64_t count, uint8_t* mask,
                     uint64_t mask_step) {
  uint64_t marked = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const double x = before[static_cast<int64_t>(i) * step], y = after[i];
    const bool removed = (x == x) & (y != y);
    mask[i * mask_step] = removed;
    marked += removed;
  }
  return marked;
}

// Marks the cells that held a number in the image and hold NaN in the changed copy; returns
// their number. (The generators write only to cells that hold a number, so every other cell of
// the copy keeps its bits.)
uint64_t mark_removed(const CellGrid& image, const Matrix& changed, uint8_t* mask) {
  const uint64_t cols = image.cols;
  const uint64_t rows_per_chunk = std::max<uint64_t>(256, (uint64_t{1} << 16) / std::max<uint64_t>(cols, 1));
  const uint64_t chunks = (image.rows + rows_per_chunk - 1) / rows_per_chunk;
  std::vector<uint64_t> counts = parallel::map_indices(chunks, [&](uint64_t chunk) {
    const uint64_t begin = chunk * rows_per_chunk, end = std::min(image.rows, begin + rows_per_chunk);
    uint64_t count = 0;
    if (changed.column_major()) {
      for (uint64_t c = 0; c < cols; ++c) {
        const double* before = image.base + static_cast<int64_t>(begin) * image.row_step +
                               static_cast<int64_t>(c) * image.col_step;
        count += mark_column(before, image.row_step, changed.data() + changed.index(begin, c), end - begin,
                             mask + begin * cols + c, cols);
      }
    } else {
      for (uint64_t r = begin; r < end; ++r) {
        const double* before = image.base + static_cast<int64_t>(r) * image.row_step;
        count += mark_column(before, image.col_step, changed.data() + changed.index(r, 0), cols, mask + r * cols, 1);
      }
    }
    return count;
  });
  uint64_t total = 0;
  for (uint64_t count : counts) total += count;
  return total;
}

// Pearson's R of two columns over the rows where both hold a number: each mean the column's first
// value there when all its values there are equal, else their row-order sum over their count;
// the sums of squares and products in row order, each divided by the count.
double pair_correlation(ColumnView x, ColumnView y, uint64_t rows) {
  uint64_t n = 0;
  double sum_x = 0.0, sum_y = 0.0, first_x = 0.0, first_y = 0.0;
  bool equal_x = true, equal_y = true;
  for (uint64_t r = 0; r < rows; ++r) {
    double a = x[r], b = y[r];
    if (std::isnan(a) || std::isnan(b)) continue;
    if (n == 0) {
      first_x = a;
      first_y = b;
    }
    equal_x &= a == first_x;
    equal_y &= b == first_y;
    sum_x += a;
    sum_y += b;
    ++n;
  }
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  const double count = static_cast<double>(n);
  const double mean_x = equal_x ? first_x : sum_x / count;
  const double mean_y = equal_y ? first_y : sum_y / count;
  double xy = 0.0, xx = 0.0, yy = 0.0;
  for (uint64_t r = 0; r < rows; ++r) {
    double a = x[r], b = y[r];
    if (std::isnan(a) || std::isnan(b)) continue;
    double da = a - mean_x, db = b - mean_y;
    xy += da * db;
    xx += da * da;
    yy += db * db;
  }
  return xy / count / (std::sqrt(xx / count) * std::sqrt(yy / count));
}

// The candidates of listed column j: its rows holding a number where the column that orders it
// (itself, or its driver) holds one too, with that column's value.
std::vector<std::pair<double, uint64_t>> candidates_of(const Matrix& table, uint64_t j, uint64_t by) {
  ColumnView own = column_view(table, j);
  ColumnView order = column_view(table, by);
  std::vector<std::pair<double, uint64_t>> out;
  for (uint64_t r = 0; r < table.rows(); ++r) {
    if (!std::isnan(own[r]) && !std::isnan(order[r])) out.emplace_back(order[r], r);
  }
  return out;
}

// The first `count` candidates under the ordering with the sample, ties to the earlier row.
template <Ordering kOrdering>
std::vector<uint64_t> first_rows(const std::vector<std::pair<double, uint64_t>>& candidates, double sample,
                                 uint64_t count) {
  std::vector<std::pair<uint64_t, uint64_t>> keyed(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    keyed[i] = {order_key<kOrdering>(candidates[i].first, sample), candidates[i].second};
  }
  const uint64_t take = std::min<uint64_t>(count, keyed.size());
  if (take < keyed.size()) std::nth_element(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(take), keyed.end());
  std::vector<uint64_t> rows(take);
  for (uint64_t i = 0; i < take; ++i) rows[i] = keyed[i].second;
  return rows;
}

}  // namespace

TableOutcome amputate_table(Mechanism mechanism, const Mode& mode, const CellGrid& image, Matrix::Order order,
                            double max_missing_per_column, double missing_rate, uint64_t seed, uint8_t* mask,
                            Matrix* amputated) {
  const uint64_t rows = image.rows, cols = image.cols;
  TableOutcome out;
  out.requested = target_count(rows, cols, missing_rate);
  CheckedRate checked = check_rate(missing_rate, max_missing_per_column, cols);
  out.target = target_count(rows, cols, checked.rate);
  RandomSource source = RandomSource::seeded(seed);
  if (mechanism == Mechanism::kMcar) {
    // Every cell of the plan is a present cell of its own.
    std::optional<CellTarget> target;
    if (amputated != nullptr) {
      *amputated = Matrix(rows, cols, order);
      const CellGrid cells = grid_of(*amputated);
      target = CellTarget{amputated->data(), cells.row_step, cells.col_step};
    }
    Removal removal = amputate_mcar(image, out.target, source, McarKeys(seed), mask, target ? &*target : nullptr);
    out.ended_short = removal.ended_short;
    out.removed = removal.placed;
    return out;
  }
  Matrix copy = copy_grid(image, order);
  if (mechanism == Mechanism::kMar) {
    if (!amputate_mar(mode, max_missing_per_column, checked.rate, copy, out.target, source)) {
      out.unreachable = true;
      return out;
    }
  } else {
    out.ended_short = amputate_mnar(mode, copy, out.target, source).ended_short;
  }
  out.removed = mark_removed(image, copy, mask);
  if (amputated != nullptr) *amputated = std::move(copy);
  return out;
}

std::vector<uint64_t> mar_drivers(const Matrix& table, std::span<const uint8_t> listed) {
  const uint64_t cols = table.cols();
  std::vector<uint64_t> listed_columns, unlisted;
  for (uint64_t j = 0; j < cols; ++j) (listed[j] ? listed_columns : unlisted).push_back(j);
  if (unlisted.empty()) fault("MAR needs a column that is not listed");
  std::vector<uint64_t> drivers(cols, unlisted[0]);
  parallel::for_each_index(listed_columns.size(), [&](uint64_t i) {
    const uint64_t j = listed_columns[i];
    double best = -1.0;
    for (uint64_t u : unlisted) {
      double r = std::fabs(pair_correlation(column_view(table, j), column_view(table, u), table.rows()));
      if (!std::isnan(r) && r > best) {
        best = r;
        drivers[j] = u;
      }
    }
  });
  return drivers;
}

std::vector<uint64_t> amputate_columns(Mechanism mechanism, const Mode& mode, const Matrix& table,
                                       std::span<const uint8_t> listed, std::span<const uint64_t> counts,
                                       uint64_t seed, uint8_t* mask) {
  const uint64_t cols = table.cols();
  std::vector<uint64_t> removed(cols, 0);
  if (mechanism == Mechanism::kMcar) {
    const CellGrid grid = grid_of(table);
    std::vector<uint64_t> eligible = eligible_counts(grid, {});
    std::vector<uint64_t> picks(cols, 0);
    for (uint64_t j = 0; j < cols; ++j) {
      if (listed[j]) picks[j] = std::min(counts[j], eligible[j]);
    }
    mark_smallest_keys(grid, McarKeys(seed), picks, eligible, {}, mask);
    return picks;
  }
  if (std::holds_alternative<BlockMode>(mode) || std::holds_alternative<BlobMode>(mode)) {
    fault("the per-column form takes GM, MAX or MIN");
  }
  std::vector<uint64_t> columns;  // listed columns that lose cells, ascending
  for (uint64_t j = 0; j < cols; ++j) {
    if (listed[j] && counts[j] > 0) columns.push_back(j);
  }
  if (columns.empty()) return removed;
  std::vector<uint64_t> by(cols);
  if (mechanism == Mechanism::kMar) {
    by = mar_drivers(table, listed);
  } else {
    for (uint64_t j = 0; j < cols; ++j) by[j] = j;
  }
  const auto* gm = std::get_if<GmMode>(&mode);
  std::vector<GmParameters> parameters;
  if (gm) {
    std::vector<uint64_t> ordering_columns;
    for (uint64_t j : columns) ordering_columns.push_back(by[j]);
    std::sort(ordering_columns.begin(), ordering_columns.end());
    ordering_columns.erase(std::unique(ordering_columns.begin(), ordering_columns.end()), ordering_columns.end());
    parameters = gm_parameters(table, gm->mean, gm->var, ordering_columns);
  }
  std::vector<std::vector<uint64_t>> taken(columns.size());
  if (gm && gm->var != 0) {
    // One sample per cell, the columns in order, each sample taking the nearest remaining value.
    RandomSource source = RandomSource::seeded(seed);
    for (size_t i = 0; i < columns.size(); ++i) {
      const uint64_t j = columns[i];
      const GmParameters& p = parameters[by[j]];
      NearestRemaining nearest(candidates_of(table, j, by[j]));
      for (uint64_t k = 0; k < counts[j] && !nearest.empty(); ++k) {
        double sample = draw_sample(source, p.centre, p.spread);
        if (std::isnan(sample)) fault("Sample is nan");
        taken[i].push_back(nearest.take(sample));
      }
    }
  } else {
    parallel::for_each_index(columns.size(), [&](uint64_t i) {
      const uint64_t j = columns[i];
      auto candidates = candidates_of(table, j, by[j]);
      if (gm) {
        taken[i] = first_rows<Ordering::kGm>(candidates, parameters[by[j]].centre, counts[j]);
      } else if (std::holds_alternative<MaxMode>(mode)) {
        taken[i] = first_rows<Ordering::kMax>(candidates, 0.0, counts[j]);
      } else {
        taken[i] = first_rows<Ordering::kMin>(candidates, 0.0, counts[j]);
      }
    });
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    for (uint64_t r : taken[i]) mask[r * cols + columns[i]] = 1;
    removed[columns[i]] = taken[i].size();
  }
  return removed;
}

}  // namespace lacuna
