// LOGISTIC keys and the selection of each column's largest keys, a column per task: one pass
// over the column gathers its candidates (score and row), the exactly rounded sums give its
// standardisation, and the candidates' (order key, MCAR key, row) records are cut at the column's
// picks by a selection in linear time.
#include "core/generators/logistic.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include "core/cancel.hpp"
#include "core/parallel.hpp"
#include "core/generators/mcar.hpp"
#include "core/kernels/exact_sum.hpp"

namespace lacuna {
namespace {

// A candidate in the order of the selection: (order key, MCAR key, row) ascending.
struct Ranked {
  uint64_t order;
  uint64_t mcar;
  uint64_t row;
  friend bool operator<(const Ranked& a, const Ranked& b) {
    return std::tie(a.order, a.mcar, a.row) < std::tie(b.order, b.mcar, b.row);
  }
};

// A column's candidates: their scores (NaN only with nan_last) and rows, in row order.
struct Candidates {
  std::vector<double> scores;
  std::vector<uint64_t> rows;
};

Candidates gather(const LogisticRequest& q, uint64_t j) {
  const CellGrid& image = q.image;
  const int64_t from = q.score_of[j];
  const uint64_t cols = image.cols;
  const bool own = from >= 0 && static_cast<uint64_t>(from) < cols;
  const CellGrid& source = own ? image : q.scores;
  const uint64_t column = own ? static_cast<uint64_t>(from) : static_cast<uint64_t>(from) - cols;
  Candidates out;
  // No doubling: the pages reserved are touched only as far as they are used.
  out.scores.reserve(image.rows);
  out.rows.reserve(image.rows);
  const bool guarded = !q.protected_columns.empty();
  cancel::Pacer pacer;
  for (uint64_t r = 0; r < image.rows; ++r) {
    pacer.step();
    const double v = image.at(r, j);
    if (v != v) continue;
    if (guarded && q.protected_columns[r] == j) continue;
    const double s = source.at(r, column);
    if (s != s && !q.nan_last) continue;
    out.scores.push_back(s);
    out.rows.push_back(r);
  }
  return out;
}

// Takes the first `take` candidates of column j under the selection's order.
void select_column(const LogisticRequest& q, uint64_t j, const Candidates& c, const Standardisation& z,
                   uint64_t take, uint8_t* mask) {
  const uint64_t n = c.rows.size();
  const McarKeys keys(q.seed);
  uint64_t group[McarKeys::kGroupRows];
  uint64_t group_first = UINT64_MAX;
  std::vector<Ranked> ranked;
  parallel::grow_polled(ranked, n);
  cancel::Pacer pacer;
  for (uint64_t i = 0; i < n; ++i) {
    pacer.step();
    const uint64_t r = c.rows[i];
    const uint64_t first = r - r % McarKeys::kGroupRows;
    if (first != group_first) {
      keys.group(j, first, group);
      group_first = first;
    }
    const uint64_t k = group[r - first];
    const double s = c.scores[i];
    const uint64_t order = s != s ? kSecondTierKey : descending_order_key(logistic_key(s, z, q.shape, q.strength, k));
    ranked[i] = {order, k, r};
  }
  if (take < n) parallel::select_polled(ranked, take - 1, std::less<>());
  const uint64_t cols = q.image.cols;
  for (uint64_t i = 0; i < take; ++i) mask[ranked[i].row * cols + j] = 1;
}

}  // namespace

Standardisation standardise(std::span<const double> scores) {
  ExactSum s1;
  uint64_t n = 0;
  cancel::Pacer pacer;
  for (double x : scores) {
    pacer.step();
    if (std::isfinite(x)) {
      s1.add(x);
      ++n;
    }
  }
  Standardisation out;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (n == 0) return {nan, nan, true};
  const double count = static_cast<double>(n);
  out.mean = s1.value() / count;
  ExactSum s2;
  for (double x : scores) {
    pacer.step();
    if (std::isfinite(x)) {
      const double d = x - out.mean;
      s2.add(d * d);
    }
  }
  out.sd = std::sqrt(s2.value() / count);
  out.constant = !(out.sd > 0.0) || !std::isfinite(out.mean) || !std::isfinite(out.sd);
  return out;
}

LogisticOutcome logistic_columns(const LogisticRequest& q, uint8_t* mask) {
  const uint64_t cols = q.image.cols;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  LogisticOutcome out{std::vector<uint64_t>(cols, 0), std::vector<uint64_t>(cols, 0), std::vector<uint8_t>(cols, 0),
                      std::vector<double>(cols, nan), std::vector<double>(cols, nan)};
  std::vector<uint64_t> active;
  for (uint64_t j = 0; j < cols; ++j) {
    if (q.score_of[j] >= 0) active.push_back(j);
  }
  parallel::for_each_index(active.size(), [&](uint64_t a) {
    const uint64_t j = active[a];
    Candidates c = gather(q, j);
    const Standardisation z = standardise(c.scores);
    const uint64_t n = c.rows.size();
    const uint64_t take = std::min(q.picks[j], n);
    out.candidates[j] = n;
    out.removed[j] = take;
    out.constant[j] = z.constant;
    out.means[j] = z.mean;
    out.sds[j] = z.sd;
    if (take > 0) select_column(q, j, c, z, take, mask);
  });
  return out;
}

}  // namespace lacuna
