// The table form over the generators' own code on a working copy, and the per-column form.
#include "core/forms/amputate.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include "core/cancel.hpp"
#include "core/fault.hpp"
#include "core/parallel.hpp"
#include "core/kernels/column_view.hpp"
#include "core/forms/block_plan.hpp"
#include "core/generators/mar.hpp"
#include "core/generators/mcar.hpp"
#include "core/generators/mnar.hpp"
#include "core/kernels/nearest.hpp"
#include "core/kernels/order.hpp"
#include "core/kernels/sample_draws.hpp"
#include "core/kernels/gm_parameters.hpp"
#include "core/kernels/marking.hpp"

namespace lacuna {
namespace {

// The means of a pair: each the first value when all are equal, else the row-order sum over the
// count.
std::pair<double, double> pair_means(const PairSums& s) {
  const double count = static_cast<double>(s.n);
  return {s.equal_x ? s.first_x : s.sum_x / count, s.equal_y ? s.first_y : s.sum_y / count};
}


// The sums run in locals: the cells read could alias the sums otherwise.
void add_first_sums(ColumnView x, ColumnView y, uint64_t rows, PairSums& sums) {
  PairSums s = sums;
  for (uint64_t r = 0; r < rows; ++r) {
    double a = x[r], b = y[r];
    if (std::isnan(a) || std::isnan(b)) continue;
    if (s.n == 0) {
      s.first_x = a;
      s.first_y = b;
    }
    s.equal_x &= a == s.first_x;
    s.equal_y &= b == s.first_y;
    s.sum_x += a;
    s.sum_y += b;
    ++s.n;
  }
  sums = s;
}

void add_deviation_sums(ColumnView x, ColumnView y, uint64_t rows, PairSums& sums) {
  if (sums.n == 0) return;
  const auto [mean_x, mean_y] = pair_means(sums);
  double xy = sums.xy, xx = sums.xx, yy = sums.yy;
  for (uint64_t r = 0; r < rows; ++r) {
    double a = x[r], b = y[r];
    if (std::isnan(a) || std::isnan(b)) continue;
    double da = a - mean_x, db = b - mean_y;
    xy += da * db;
    xx += da * da;
    yy += db * db;
  }
  sums.xy = xy;
  sums.xx = xx;
  sums.yy = yy;
}

// Pearson's R of a pair from its complete sums (NaN without a row where both hold a number).
double pair_correlation(const PairSums& s) {
  if (s.n == 0) return std::numeric_limits<double>::quiet_NaN();
  const double count = static_cast<double>(s.n);
  return s.xy / count / (std::sqrt(s.xx / count) * std::sqrt(s.yy / count));
}

// The listed and the unlisted columns.
std::pair<std::vector<uint64_t>, std::vector<uint64_t>> split_listed(std::span<const uint8_t> listed) {
  std::pair<std::vector<uint64_t>, std::vector<uint64_t>> out;
  for (uint64_t j = 0; j < listed.size(); ++j) (listed[j] ? out.first : out.second).push_back(j);
  return out;
}

// The candidates of listed column j: its rows holding a number where the column that orders it
// (itself, or its driver) holds one too, with that column's value.
std::vector<std::pair<double, uint64_t>> candidates_of(const Matrix& table, uint64_t j, uint64_t by) {
  ColumnView own = column_view(table, j);
  ColumnView order = column_view(table, by);
  std::vector<std::pair<double, uint64_t>> out;
  out.reserve(table.rows());  // no doubling: a few columns' candidates are held at once
  cancel::Pacer pacer;
  for (uint64_t r = 0; r < table.rows(); ++r) {
    pacer.step();
    if (!std::isnan(own[r]) && !std::isnan(order[r])) out.emplace_back(order[r], r);
  }
  return out;
}

// The last of the first `count` candidates under the ordering with the sample, ties to the
// earlier row (count > 0).
template <Ordering kOrdering>
KeyRow last_taken(const std::vector<std::pair<double, uint64_t>>& candidates, double sample, uint64_t count) {
  std::vector<KeyRow> keyed;
  keyed.reserve(candidates.size());
  cancel::Pacer pacer;
  for (const auto& [value, row] : candidates) {
    pacer.step();
    keyed.push_back({order_key<kOrdering>(value, sample), row});
  }
  parallel::select_polled(keyed, count - 1, std::less<>());
  return keyed[count - 1];
}

}  // namespace

Matrix masked_copy(const CellGrid& image, Matrix::Order order, const uint8_t* mask) {
  const uint64_t rows = image.rows, cols = image.cols;
  Matrix copy(rows, cols, order);
  const double missing = missing_value();
  const auto missing_bits = std::bit_cast<uint64_t>(missing);
  double* cells = copy.data();
  const bool column_major = copy.column_major();
  parallel::for_ranges(rows, 4096, [&](uint64_t begin, uint64_t end) {
    if (column_major) {
      for (uint64_t c = 0; c < cols; ++c) {
        for (uint64_t r = begin; r < end; ++r) cells[c * rows + r] = mask[r * cols + c] ? missing : image.at(r, c);
      }
    } else {
      for (uint64_t r = begin; r < end; ++r) {
        double* __restrict out = cells + r * cols;
        const uint8_t* __restrict masked = mask + r * cols;
        if (image.col_step == 1) {
          // A row of adjacent values (a C-ordered image): the choice made on the bits, so that
          // the loop is vectorised, where a branch would be mispredicted on the masked cells
          // (often a third of them, at random) and cost several times the copy.
          const double* __restrict in = image.base + static_cast<int64_t>(r) * image.row_step;
          for (uint64_t c = 0; c < cols; ++c) {
            const uint64_t take = uint64_t{0} - static_cast<uint64_t>(masked[c] != 0);
            out[c] = std::bit_cast<double>((std::bit_cast<uint64_t>(in[c]) & ~take) | (missing_bits & take));
          }
        } else {
          for (uint64_t c = 0; c < cols; ++c) out[c] = masked[c] ? missing : image.at(r, c);
        }
      }
    }
  });
  return copy;
}

TableOutcome amputate_table(Mechanism mechanism, const Mode& mode, const CellGrid& image, Matrix::Order order,
                            double max_missing_per_column, double missing_rate, uint64_t seed, uint8_t* mask,
                            Matrix* amputated) {
  const uint64_t rows = image.rows, cols = image.cols;
  TableOutcome out;
  const TableTarget counts = table_target(rows, cols, max_missing_per_column, missing_rate);
  out.requested = counts.requested;
  out.target = counts.target;
  if (planned(mechanism, mode)) return planned_table(mechanism, mode, image, order, counts, seed, mask, amputated);
  RandomSource source = RandomSource::seeded(seed);
  Matrix copy = copy_grid(image, order);
  if (mechanism == Mechanism::kMar) {
    if (!amputate_mar(mode, counts.max_missing_per_column, counts.rate, copy, counts.target, source)) {
      out.unreachable = true;
      return out;
    }
  } else {
    out.ended_short = amputate_mnar(mode, copy, out.target, source).ended_short;
  }
  out.removed = mark_changed(image, copy, mask);
  if (amputated != nullptr) *amputated = std::move(copy);
  return out;
}

uint64_t pair_count(std::span<const uint8_t> listed) {
  auto [listed_columns, unlisted] = split_listed(listed);
  return listed_columns.size() * unlisted.size();
}

void add_pair_sums(const Matrix& table, std::span<const uint8_t> listed, PairStage stage, std::span<PairSums> sums) {
  auto [listed_columns, unlisted] = split_listed(listed);
  parallel::for_each_index(listed_columns.size(), [&](uint64_t i) {
    for (uint64_t q = 0; q < unlisted.size(); ++q) {
      ColumnView x = column_view(table, listed_columns[i]), y = column_view(table, unlisted[q]);
      PairSums& s = sums[i * unlisted.size() + q];
      // Both stages of a pair one after the other, while its columns may still be in cache.
      if (stage != PairStage::kDeviations) add_first_sums(x, y, table.rows(), s);
      if (stage != PairStage::kFirst) add_deviation_sums(x, y, table.rows(), s);
    }
  });
}

DriverChoice choose_drivers(std::span<const uint8_t> listed, std::span<const PairSums> sums,
                            std::span<const uint8_t> allowed) {
  auto [listed_columns, unlisted] = split_listed(listed);
  auto may_drive = [&](uint64_t c) { return allowed.empty() || allowed[c] != 0; };
  const auto first = std::find_if(unlisted.begin(), unlisted.end(), may_drive);
  if (first == unlisted.end()) fault("MAR needs a column that is not listed");
  DriverChoice out{std::vector<uint64_t>(listed.size(), *first), std::vector<uint8_t>(listed.size(), 0)};
  for (uint64_t i = 0; i < listed_columns.size(); ++i) {
    double best = -1.0;
    out.fallback[listed_columns[i]] = 1;
    for (uint64_t q = 0; q < unlisted.size(); ++q) {
      if (!may_drive(unlisted[q])) continue;
      double r = std::fabs(pair_correlation(sums[i * unlisted.size() + q]));
      if (!std::isnan(r) && r > best) {
        best = r;
        out.drivers[listed_columns[i]] = unlisted[q];
        out.fallback[listed_columns[i]] = 0;
      }
    }
  }
  return out;
}

std::vector<uint64_t> drivers_of(std::span<const uint8_t> listed, std::span<const PairSums> sums) {
  return choose_drivers(listed, sums).drivers;
}

DriverChoice choose_mar_drivers(const Matrix& table, std::span<const uint8_t> listed, std::span<const uint8_t> allowed) {
  std::vector<PairSums> sums(pair_count(listed));
  add_pair_sums(table, listed, PairStage::kWhole, sums);
  return choose_drivers(listed, sums, allowed);
}

std::vector<uint64_t> mar_drivers(const Matrix& table, std::span<const uint8_t> listed) {
  return choose_mar_drivers(table, listed).drivers;
}

namespace {

// What the per-column form's value paths share: the table, the listed columns that lose cells
// (ascending), each column's ordering column (its driver for MAR, itself for MNAR) and, for GM,
// the parameters of the ordering columns.
struct ColumnsJob {
  const Matrix& table;
  std::span<const uint8_t> listed;
  std::span<const uint64_t> counts;
  std::vector<uint64_t> columns;
  std::vector<uint64_t> by;
  const GmMode* gm = nullptr;
  std::vector<GmParameters> parameters;
};

// GM with a variance: one sample per cell, the columns in order, each sample taking the nearest
// remaining value. The draws of a column depend only on how many candidates it has: a few columns
// at a time gather their candidates, draw their samples in column order, then replay them each on
// its own (the few bound the memory that the candidates take).
std::vector<uint64_t> columns_by_samples(const ColumnsJob& job, uint64_t seed, uint8_t* mask) {
  const uint64_t cols = job.table.cols();
  std::vector<uint64_t> removed(cols, 0);
  RandomSource source = RandomSource::seeded(seed);
  SampleDraws sample_draws(source);
  cancel::Pacer pacer;
  const uint64_t at_once = std::max<uint64_t>(parallel::worker_count(), 2);
  for (uint64_t first = 0; first < job.columns.size(); first += at_once) {
    const uint64_t group = std::min<uint64_t>(at_once, job.columns.size() - first);
    std::vector<std::vector<std::pair<double, uint64_t>>> candidates(group);
    parallel::for_each_index(group, [&](uint64_t s) {
      const uint64_t j = job.columns[first + s];
      candidates[s] = candidates_of(job.table, j, job.by[j]);
    });
    std::vector<std::vector<double>> samples(group);
    for (uint64_t s = 0; s < group; ++s) {
      const GmParameters& p = job.parameters[job.by[job.columns[first + s]]];
      samples[s].resize(std::min<uint64_t>(job.counts[job.columns[first + s]], candidates[s].size()));
      for (double& sample : samples[s]) {
        pacer.step();
        sample = sample_draws.next(p.centre, p.spread);
        if (std::isnan(sample)) fault("Sample is nan");
      }
    }
    parallel::for_each_index(group, [&](uint64_t s) {
      NearestRemaining nearest(std::move(candidates[s]));
      const uint64_t j = job.columns[first + s];
      for (uint64_t r : nearest.take_each(samples[s])) mask[r * cols + j] = 1;
      removed[j] = samples[s].size();
    });
  }
  return removed;
}

// MAX, MIN and GM with variance 0: the plan on each column's candidate count, and the cut at its
// last pick.
std::vector<uint64_t> columns_by_cuts(const ColumnsJob& job, const Mode& mode, uint8_t* mask) {
  const uint64_t cols = job.table.cols();
  std::vector<uint64_t> candidates(cols, 0);
  std::vector<KeyRow> last(cols);
  std::vector<double> samples(cols, 0.0);
  for (uint64_t j : job.columns) samples[j] = job.gm ? job.parameters[job.by[j]].centre : 0.0;
  parallel::for_each_index(job.columns.size(), [&](uint64_t i) {
    const uint64_t j = job.columns[i];
    auto cells = candidates_of(job.table, j, job.by[j]);
    candidates[j] = cells.size();
    const uint64_t take = std::min<uint64_t>(job.counts[j], cells.size());
    if (take == 0) return;
    if (job.gm) {
      last[j] = last_taken<Ordering::kGm>(cells, samples[j], take);
    } else if (std::holds_alternative<MaxMode>(mode)) {
      last[j] = last_taken<Ordering::kMax>(cells, 0.0, take);
    } else {
      last[j] = last_taken<Ordering::kMin>(cells, 0.0, take);
    }
  });
  std::vector<uint64_t> picks = plan_columns(job.listed, job.counts, candidates);
  std::vector<Cut> cuts;
  for (uint64_t j : job.columns) {
    if (picks[j] > 0) cuts.push_back({j, last[j].key, last[j].row + 1});
  }
  KeyImage keys;
  keys.kind = job.gm ? KeyKind::kGm : std::holds_alternative<MaxMode>(mode) ? KeyKind::kMax : KeyKind::kMin;
  keys.by = job.by;
  keys.samples = samples;
  keys.both = true;
  mark_cuts(grid_of(job.table), keys, cuts, mask);
  return picks;
}

}  // namespace

std::vector<uint64_t> amputate_columns(Mechanism mechanism, const Mode& mode, const Matrix& table,
                                       std::span<const uint8_t> listed, std::span<const uint64_t> counts,
                                       uint64_t seed, uint8_t* mask, std::span<const uint64_t> drivers) {
  const uint64_t cols = table.cols();
  if (mechanism == Mechanism::kMcar) {
    const CellGrid grid = grid_of(table);
    std::vector<uint64_t> eligible = eligible_counts(grid, {});
    std::vector<uint64_t> picks = plan_columns(listed, counts, eligible);
    mark_smallest_keys(grid, McarKeys(seed), picks, eligible, {}, mask);
    return picks;
  }
  if (std::holds_alternative<BlockMode>(mode) || std::holds_alternative<BlobMode>(mode)) {
    fault("the per-column form takes GM, MAX or MIN");
  }
  ColumnsJob job{table, listed, counts, {}, {}, nullptr, {}};
  for (uint64_t j = 0; j < cols; ++j) {
    if (listed[j] && counts[j] > 0) job.columns.push_back(j);
  }
  if (job.columns.empty()) return std::vector<uint64_t>(cols, 0);
  if (mechanism == Mechanism::kMar) {
    job.by = drivers.empty() ? mar_drivers(table, listed) : std::vector<uint64_t>(drivers.begin(), drivers.end());
  } else {
    job.by.resize(cols);
    for (uint64_t j = 0; j < cols; ++j) job.by[j] = j;
  }
  job.gm = std::get_if<GmMode>(&mode);
  if (job.gm) {
    std::vector<uint64_t> ordering_columns;
    for (uint64_t j : job.columns) ordering_columns.push_back(job.by[j]);
    std::sort(ordering_columns.begin(), ordering_columns.end());
    ordering_columns.erase(std::unique(ordering_columns.begin(), ordering_columns.end()), ordering_columns.end());
    job.parameters = gm_parameters(table, job.gm->mean, job.gm->var, ordering_columns);
  }
  if (job.gm && job.gm->var != 0) return columns_by_samples(job, seed, mask);
  return columns_by_cuts(job, mode, mask);
}

}  // namespace lacuna
