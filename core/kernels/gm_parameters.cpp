/*
 * Turns a mean and a variance into a centre and a spread per column, reading only a few order
 * statistics. A first selection brackets the wanted ranks from estimated counts, scans, then looks
 * the ranks up using the exact counts. Columns whose bracket missed go through a second selection.
 * All ranks come from one helper, so the ranks searched for and the averaging of the keys found
 * agree.
 */
#include "core/kernels/gm_parameters.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <utility>

#include "core/fault.hpp"
#include "core/parallel.hpp"
#include "core/kernels/order.hpp"
#include "core/kernels/select.hpp"

namespace lacuna {
namespace {

// The centre ranks without the check of k.
CentreRanks ranks_of(double mean, uint64_t n) {
  // Needs n > 0, since n - 1 would wrap. For mean 0.5 and n = 4, k = 2, upper = 2 and lower = 1;
  // for mean 1, k = 4 and both ranks are 3.
  uint64_t k = saturating_u64(std::floor(mean * static_cast<double>(n)));
  uint64_t upper = std::min(k, n - 1);
  // s(k - 1) is s(k') itself when k = n, else the value just before rank k'.
  uint64_t lower = n % 2 == 0 && k != 0 && k == upper ? k - 1 : upper;
  return {k, upper, lower};
}

}  // namespace

CentreRanks centre_ranks(double mean, uint64_t n) {
  CentreRanks ranks = ranks_of(mean, n);
  if (ranks.k > n) {
    fault("index out of range: GM centre rank " + std::to_string(ranks.k) + " in a column of " + std::to_string(n) +
          " values");
  }
  return ranks;
}

GmParameters gm_from_keys(double mean, double var, uint64_t n, uint64_t lower, uint64_t upper, uint64_t least,
                          uint64_t greatest) {
  CentreRanks ranks = ranks_of(mean, n);
  double low = from_total_order_key(lower);
  double high = from_total_order_key(upper);
  // When k = n, both keys are the same value, so the average leaves it as it is. Values 1, 2, 4,
  // 10 with mean 0.5 and var 2 give centre 3 and spread 18.
  double centre = n % 2 == 0 && ranks.k != 0 ? (low + high) * 0.5 : high;
  double spread = var * (from_total_order_key(greatest) - from_total_order_key(least));
  return {centre, spread, n};
}

std::vector<GmParameters> gm_parameters(const Matrix& m, double mean, double var) {
  std::vector<uint64_t> columns(m.cols());
  std::iota(columns.begin(), columns.end(), uint64_t{0});
  return gm_parameters(m, mean, var, columns);
}

std::vector<GmParameters> gm_parameters(const Matrix& m, double mean, double var, std::span<const uint64_t> columns) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  std::vector<GmParameters> out(m.cols(), GmParameters{kNan, kNan, 0});
  if (m.rows() == 0) return out;
  const uint64_t count = columns.size();
  // MIN keys of the cells that hold a number are their totalOrder keys.
  ValueRule<Ordering::kMin, false> rule{};
  BracketSelection selection(m, rule, columns);
  selection.take_samples();
  parallel::for_each_index(count, [&](uint64_t s) {
    // An estimate of 0 is raised to 1 to keep n - 1 from wrapping.
    uint64_t n = std::max<uint64_t>(selection.estimated_count(s), 1);
    CentreRanks ranks = ranks_of(mean, n);
    selection.bracket(s, ranks.lower, std::max(ranks.lower, ranks.upper));
  });
  selection.scan();

  std::vector<std::optional<std::pair<KeyRow, KeyRow>>> found(count);
  parallel::for_each_index(count, [&](uint64_t s) {
    uint64_t n = selection.selected(s);
    if (n == 0) return;
    CentreRanks ranks = ranks_of(mean, n);
    // Left for the serial loop below, which raises the fault in list order.
    if (ranks.k > n) return;
    found[s] = selection.find_pair(s, ranks.lower, ranks.upper, false);
  });
  // Columns whose bracket missed their ranks, in a second selection.
  std::vector<uint64_t> missed, missed_columns, first, last;
  for (uint64_t s = 0; s < count; ++s) {
    uint64_t n = selection.selected(s);
    if (n == 0) continue;
    // Faults when k > n, so a column left without a pair here is one whose bracket missed.
    CentreRanks ranks = centre_ranks(mean, n);
    if (!found[s]) {
      missed.push_back(s);
      missed_columns.push_back(columns[s]);
      first.push_back(ranks.lower);
      last.push_back(ranks.upper);
    }
  }
  auto again = select_ranks(m, rule, missed_columns, first, last, false);
  // Results come back in the order of the missed list, so i maps to slot missed[i].
  for (uint64_t i = 0; i < missed.size(); ++i) found[missed[i]] = again[i];

  for (uint64_t s = 0; s < count; ++s) {
    uint64_t n = selection.selected(s);
    if (n == 0) continue;
    // Slots follow the list, while out is indexed by the column itself.
    out[columns[s]] = gm_from_keys(mean, var, n, found[s]->first.key, found[s]->second.key, selection.least_key(s),
                                   selection.greatest_key(s));
  }
  return out;
}

}  // namespace lacuna
