// GM parameters, samples and the mark step.
#include "utils.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "../fault.hpp"
#include "../parallel.hpp"
#include "common.hpp"
#include "order.hpp"

namespace lacuna {
namespace {

struct ColumnParameters {
  GmParameters parameters;
  std::optional<std::string> fault;
};

ColumnParameters column_parameters(std::span<const uint64_t> column, double mean, double var) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  std::vector<uint64_t> keys;
  keys.reserve(column.size());
  for (uint64_t key : column) {
    if (!is_nan_key(key)) keys.push_back(key);
  }
  uint64_t n = keys.size();
  if (n == 0) return {{kNan, kNan}, std::nullopt};
  uint64_t k = saturating_u64(std::floor(mean * static_cast<double>(n)));
  if (k > n) {
    return {{kNan, kNan}, "index out of range: GM centre rank " + std::to_string(k) + " in a column of " +
                              std::to_string(n) + " values"};
  }
  uint64_t k_clamped = std::min(k, n - 1);
  auto at_rank = keys.begin() + static_cast<std::ptrdiff_t>(k_clamped);
  std::nth_element(keys.begin(), at_rank, keys.end());
  double upper = from_total_order_key(*at_rank);
  double centre = upper;
  if (n % 2 == 0 && k != 0) {
    // s(k - 1) is s(k') itself when k = n, else the largest key before rank k'.
    double lower = k == k_clamped ? from_total_order_key(*std::max_element(keys.begin(), at_rank)) : upper;
    centre = (lower + upper) * 0.5;
  }
  auto [lo, hi] = std::minmax_element(keys.begin(), keys.end());
  double spread = var * (from_total_order_key(*hi) - from_total_order_key(*lo));
  return {{centre, spread}, std::nullopt};
}

}  // namespace

std::vector<uint64_t> column_keys(const Matrix& m) {
  const uint64_t rows = m.rows();
  std::vector<uint64_t> keys(m.size());
  if (m.column_major()) {
    parallel::for_ranges(m.size(), 1 << 16, [&](uint64_t begin, uint64_t end) {
      for (uint64_t i = begin; i < end; ++i) keys[i] = total_order_key(m.data()[i]);
    });
    return keys;
  }
  // Row blocks, each read once in memory order and written to every column's stretch.
  parallel::for_ranges(rows, 1 << 12, [&](uint64_t begin, uint64_t end) {
    for (uint64_t r = begin; r < end; ++r) {
      const double* row = m.data() + r * m.cols();
      for (uint64_t c = 0; c < m.cols(); ++c) keys[c * rows + r] = total_order_key(row[c]);
    }
  });
  return keys;
}

std::vector<GmParameters> gm_parameters(const Matrix& m, double mean, double var) {
  return gm_parameters(column_keys(m), m.rows(), m.cols(), mean, var);
}

std::vector<GmParameters> gm_parameters(std::span<const uint64_t> keys, uint64_t rows, uint64_t cols, double mean,
                                        double var) {
  auto columns = parallel::map_indices(
      cols, [&](uint64_t j) { return column_parameters(keys.subspan(j * rows, rows), mean, var); });
  std::vector<GmParameters> out;
  out.reserve(columns.size());
  for (auto& column : columns) {
    if (column.fault) fault(*column.fault);
    out.push_back(column.parameters);
  }
  return out;
}

double draw_sample(RandomSource& source, double mean, double sd) {
  // draw_normal returns c * s * sd + mean with c and s finite: with sd = 0 that is mean exactly
  // unless mean is a zero (whose sign the product may change); a NaN parameter gives NaN.
  bool nan_result = std::isnan(mean) || std::isnan(sd);
  if (nan_result || (sd == 0 && mean != 0)) {
    double u1 = source.draw_unit();
    while (u1 < 1e-17) u1 = source.draw_unit();
    source.draw_unit();
    return nan_result ? std::numeric_limits<double>::quiet_NaN() : mean;
  }
  return source.draw_normal(mean, sd);
}

void draw_samples(std::span<const uint64_t> columns, std::span<const GmParameters> parameters, RandomSource& source,
                  std::span<double> out) {
  for (size_t i = 0; i < columns.size(); ++i) {
    uint64_t j = columns[i];
    if (j >= parameters.size()) {
      fault("index out of range: column " + std::to_string(j) + " of " + std::to_string(parameters.size()));
    }
    out[i] = draw_sample(source, parameters[j].centre, parameters[j].spread);
  }
}

double missing_value() { return std::bit_cast<double>(uint64_t{0x7FF8000000000000}); }

uint64_t mark(Matrix& m, std::span<const Cell> cells) {
  const double nan = missing_value();
  parallel::for_ranges(cells.size(), 1 << 14, [&](uint64_t begin, uint64_t end) {
    // A cell listed twice may be written by two workers; both write the same value.
    for (uint64_t i = begin; i < end; ++i) {
      std::atomic_ref<double>(m.at(cells[i].row, cells[i].col)).store(nan, std::memory_order_relaxed);
    }
  });
  return cells.size();
}

}  // namespace lacuna
