// LOGISTIC keys and the selection of each column's largest keys, in passes over bands of rows
// (whole MCAR key groups; each band visits every column, so that the rows stay in cache):
//
//  1. each column's candidates and the exactly rounded sum of their finite scores, per band,
//     merged into the mean; 2. the same for the squared deviations, giving the sd;
//  3. the keys of a sample (the first key group of every band), whose quantiles bound the key
//     of each column's last pick: `low` well below it, `high` well above;
//  4. every key: candidates below `low` are taken at once, the few between the bounds kept as
//     (order key, MCAR key, row) records, and the picks still wanting selected among those.
//
// A column whose bounds miss (practically never) is scanned again with every candidate kept. The
// result is the same exact selection either way.
#include "core/generators/logistic.hpp"

#include <algorithm>
#include <cmath>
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

struct Bands {
  static constexpr uint64_t kRows = 64 * McarKeys::kGroupRows;
  uint64_t rows;
  uint64_t count() const { return (rows + kRows - 1) / kRows; }
  uint64_t begin(uint64_t band) const { return band * kRows; }
  uint64_t end(uint64_t band) const { return std::min(rows, begin(band) + kRows); }
};

// A column that loses cells (a slot): where its scores are, and what the passes learn of it.
struct Slot {
  uint64_t column;
  const CellGrid* source;
  uint64_t source_column;
  Standardisation z;
  uint64_t candidates = 0;
  uint64_t take = 0;
  uint64_t low = 0, high = UINT64_MAX;
};

// The sums of one band of one slot.
struct BandSums {
  ExactSum sum;
  uint64_t finite = 0;
  uint64_t candidates = 0;
};

// One band of one slot in the last pass: the candidates taken at once, and those kept.
struct BandPart {
  uint64_t taken = 0;
  std::vector<Ranked> kept;
};

class Job {
 public:
  Job(const LogisticRequest& q, uint8_t* mask) : q_(q), mask_(mask), keys_(q.seed), bands_{q.image.rows} {}

  LogisticOutcome run();

 private:
  bool candidate(uint64_t r, const Slot& s, double& score) const {
    const double v = q_.image.at(r, s.column);
    if (v != v) return false;
    if (!q_.protected_columns.empty() && q_.protected_columns[r] == s.column) return false;
    score = s.source->at(r, s.source_column);
    return score == score || q_.nan_last;
  }
  uint64_t order_of(double score, const Slot& s, uint64_t k) const {
    return score != score ? kSecondTierKey : descending_order_key(logistic_key(score, s.z, q_.shape, q_.strength, k));
  }
  // Pass 1 (no mean yet) or 2: the band sums of every slot.
  void sum_bands(bool deviations, std::vector<BandSums>& sums);
  void standardise_slots(std::vector<BandSums>& sums);
  void set_bounds();
  // Rows [begin, end) (whole key groups) of a slot in the last pass.
  void scan(const Slot& s, uint64_t begin, uint64_t end, BandPart& part) const;
  void select();

  const LogisticRequest& q_;
  uint8_t* mask_;
  McarKeys keys_;
  Bands bands_;
  std::vector<Slot> slots_;
};

void Job::sum_bands(bool deviations, std::vector<BandSums>& sums) {
  const uint64_t width = slots_.size();
  parallel::for_each_index(width * bands_.count(), [&](uint64_t task) {
    // A band of one slot (the band's rows stay in cache for the next slot's task).
    const uint64_t band = task / width, i = task % width;
    const Slot& s = slots_[i];
    BandSums& here = sums[band * width + i];
    const uint64_t first = bands_.begin(band);
    uint64_t candidates = 0;
    double x = 0.0;
    auto take = [&](uint64_t k) {
      if (!candidate(first + k, s, x)) return false;
      candidates += 1;
      return std::isfinite(x);
    };
    const double mean = s.z.mean;
    if (deviations) {
      here.sum.add_each(bands_.end(band) - first, take, [&](uint64_t) { return (x - mean) * (x - mean); });
    } else {
      here.sum.add_each(bands_.end(band) - first, take, [&](uint64_t) { return x; });
    }
    here.candidates = candidates;
    here.finite = here.sum.count();
  });
}

void Job::standardise_slots(std::vector<BandSums>& sums) {
  const uint64_t width = slots_.size();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<ExactSum> totals(width);
  std::vector<uint64_t> finite(width, 0);
  auto merge = [&] {
    parallel::for_each_index(width, [&](uint64_t i) {
      totals[i] = ExactSum();
      finite[i] = 0;
      slots_[i].candidates = 0;
      for (uint64_t band = 0; band < bands_.count(); ++band) {
        BandSums& b = sums[band * width + i];
        totals[i].merge(b.sum);
        finite[i] += b.finite;
        slots_[i].candidates += b.candidates;
        b = BandSums();
      }
    });
  };
  sum_bands(false, sums);
  merge();
  for (uint64_t i = 0; i < width; ++i) {
    Slot& s = slots_[i];
    s.take = std::min(q_.picks[s.column], s.candidates);
    s.z = finite[i] == 0 ? Standardisation{nan, nan, true}
                         : Standardisation{totals[i].value() / static_cast<double>(finite[i]), 0.0, true};
  }
  sum_bands(true, sums);
  merge();
  for (uint64_t i = 0; i < width; ++i) {
    Slot& s = slots_[i];
    if (finite[i] == 0) continue;
    s.z.sd = std::sqrt(totals[i].value() / static_cast<double>(finite[i]));
    s.z.constant = !(s.z.sd > 0.0) || !std::isfinite(s.z.mean) || !std::isfinite(s.z.sd);
  }
}

void Job::set_bounds() {
  const uint64_t width = slots_.size();
  // Small tables, and columns that keep or lose all: every candidate is kept.
  if (bands_.count() < 4) return;
  std::vector<std::vector<uint64_t>> sample(width);
  parallel::for_each_index(width, [&](uint64_t i) {
    Slot& s = slots_[i];
    if (s.take == 0 || s.take == s.candidates) return;
    uint64_t group[McarKeys::kGroupRows];
    for (uint64_t band = 0; band < bands_.count(); ++band) {
      const uint64_t first = bands_.begin(band), last = std::min(bands_.end(band), first + McarKeys::kGroupRows);
      keys_.group(s.column, first, group);
      for (uint64_t r = first; r < last; ++r) {
        double x;
        if (candidate(r, s, x)) sample[i].push_back(order_of(x, s, group[r - first]));
      }
    }
    std::vector<uint64_t>& keys = sample[i];
    const double m = static_cast<double>(keys.size());
    if (keys.size() < 64) return;
    std::sort(keys.begin(), keys.end());
    const double p = static_cast<double>(s.take) / static_cast<double>(s.candidates);
    const double margin = 8.0 * std::sqrt(m * p * (1.0 - p)) + 16.0;
    const double lo = std::floor(p * m - margin), hi = std::ceil(p * m + margin);
    s.low = lo <= 0.0 ? 0 : keys[static_cast<uint64_t>(lo)];
    s.high = hi >= m ? UINT64_MAX : keys[static_cast<uint64_t>(hi)];
  });
}

void Job::scan(const Slot& s, uint64_t begin, uint64_t end, BandPart& part) const {
  uint64_t group[McarKeys::kGroupRows];
  const uint64_t cols = q_.image.cols;
  const LogitRange* ranges = logit_ranges();
  uint64_t taken = 0;
  cancel::Pacer pacer;  // a column scanned again on its own is a long loop
  for (uint64_t first = begin; first < end; first += McarKeys::kGroupRows) {
    pacer.step();
    keys_.group(s.column, first, group);
    const uint64_t last = std::min(end, first + McarKeys::kGroupRows);
    for (uint64_t r = first; r < last; ++r) {
      double x;
      if (!candidate(r, s, x)) continue;
      const uint64_t k = group[r - first];
      uint64_t order = kSecondTierKey;
      if (x == x) {
        // The logit's range over the key's bucket bounds the key (t + logit rounds monotonically):
        // most cells lie clearly on one side of the bounds, without a logit.
        const double t = logistic_shift(x, s.z, q_.shape, q_.strength);
        const LogitRange range = ranges[k >> kLogitShift];
        const uint64_t least = descending_order_key(t + range.high), most = descending_order_key(t + range.low);
        if (least > s.high) continue;
        order = most < s.low ? 0 : descending_order_key(t + key_logit(k));
      }
      const bool sure = order < s.low;
      mask_[r * cols + s.column] = sure;  // every candidate's byte: a scan again clears the first
      taken += sure;
      if (!sure && order <= s.high) part.kept.push_back({order, k, r});
    }
  }
  part.taken += taken;
}

void Job::select() {
  const uint64_t width = slots_.size();
  std::vector<uint64_t> busy;
  for (uint64_t i = 0; i < width; ++i) {
    if (slots_[i].take > 0) busy.push_back(i);
  }
  std::vector<BandPart> parts(bands_.count() * busy.size());
  parallel::for_each_index(bands_.count(), [&](uint64_t band) {
    for (uint64_t first = bands_.begin(band); first < bands_.end(band); first += McarKeys::kGroupRows) {
      const uint64_t last = std::min(bands_.end(band), first + McarKeys::kGroupRows);
      for (uint64_t b = 0; b < busy.size(); ++b) scan(slots_[busy[b]], first, last, parts[band * busy.size() + b]);
    }
  });
  const uint64_t cols = q_.image.cols;
  parallel::for_each_index(busy.size(), [&](uint64_t b) {
    Slot& s = slots_[busy[b]];
    uint64_t taken = 0;
    std::vector<Ranked> kept;
    for (uint64_t band = 0; band < bands_.count(); ++band) {
      BandPart& part = parts[band * busy.size() + b];
      taken += part.taken;
      kept.insert(kept.end(), part.kept.begin(), part.kept.end());
      part = {};
    }
    if (taken > s.take || s.take - taken > kept.size()) {
      // The bounds missed: the column again, every candidate kept (and its mask bytes cleared).
      s.low = 0;
      s.high = UINT64_MAX;
      BandPart all;
      scan(s, 0, q_.image.rows, all);
      taken = 0;
      kept = std::move(all.kept);
    }
    const uint64_t need = s.take - taken;
    if (need == 0) return;
    if (need < kept.size()) parallel::select_polled(kept, need - 1, std::less<>());
    for (uint64_t i = 0; i < need; ++i) mask_[kept[i].row * cols + s.column] = 1;
  });
}

LogisticOutcome Job::run() {
  const uint64_t cols = q_.image.cols;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  LogisticOutcome out{std::vector<uint64_t>(cols, 0), std::vector<uint64_t>(cols, 0), std::vector<uint8_t>(cols, 0),
                      std::vector<double>(cols, nan), std::vector<double>(cols, nan)};
  for (uint64_t j = 0; j < cols; ++j) {
    const int64_t from = q_.score_of[j];
    if (from < 0) continue;
    const bool own = static_cast<uint64_t>(from) < cols;
    slots_.push_back({j, own ? &q_.image : &q_.scores, own ? static_cast<uint64_t>(from) : static_cast<uint64_t>(from) - cols, {}});
  }
  if (slots_.empty()) return out;
  {
    std::vector<BandSums> sums(bands_.count() * slots_.size());
    standardise_slots(sums);
  }
  set_bounds();
  select();
  for (const Slot& s : slots_) {
    out.removed[s.column] = s.take;
    out.candidates[s.column] = s.candidates;
    out.constant[s.column] = s.z.constant;
    out.means[s.column] = s.z.mean;
    out.sds[s.column] = s.z.sd;
  }
  return out;
}

}  // namespace

Standardisation standardise(std::span<const double> scores) {
  auto finite = [&](uint64_t i) { return std::isfinite(scores[i]); };
  ExactSum s1;
  s1.add_each(scores.size(), finite, [&](uint64_t i) { return scores[i]; });
  const uint64_t n = s1.count();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (n == 0) return {nan, nan, true};
  Standardisation out;
  const double count = static_cast<double>(n);
  out.mean = s1.value() / count;
  ExactSum s2;
  s2.add_each(scores.size(), finite, [&](uint64_t i) { return (scores[i] - out.mean) * (scores[i] - out.mean); });
  out.sd = std::sqrt(s2.value() / count);
  out.constant = !(out.sd > 0.0) || !std::isfinite(out.mean) || !std::isfinite(out.sd);
  return out;
}

LogisticOutcome logistic_columns(const LogisticRequest& request, uint8_t* mask) {
  return Job(request, mask).run();
}

}  // namespace lacuna
