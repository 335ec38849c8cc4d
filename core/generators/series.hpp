// Runs in time series: stretches of run_length consecutive present steps of one series (one
// feature within one sample), completely at random with an exact count, drawn from the
// counter-based stream of nonce 4 (group = the feature's column, item = sample * steps + step;
// the k-th value of an item is item + k * 2**41). lacuna_kit/_series.py states the draws:
//   1. a segment (maximal stretch of present cells of a series) of S cells has floor(S / L)
//      slots keyed by the first values of its first floor(S / L) items; the R slots smallest by
//      (key, feature, item) are the runs;
//   2. a segment with k runs places them by selection sampling over its m = S - k (L - 1)
//      places, place t taken when floor(K * (m - t) / 2**64) < k - c, K the second value of its
//      item, c the places taken before it; the q-th place taken, p, starts a run at p + q (L - 1);
//   3. the short run starts at the free place (T - R L consecutive present cells no run took)
//      with the smallest (third value, feature, item).
// Every stage works on a chunk of whole samples, so that a split table (Dask blocks) and the
// whole one give the same cells. Pure C++.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace lacuna {

inline constexpr uint64_t kSeriesNonce = 4;
inline constexpr uint64_t kSeriesSecondValue = uint64_t{1} << 41;

// Whole samples of a time-series table: `present` holds one byte per cell (nonzero: the cell
// holds a value), samples * steps rows by `cols` columns, row-major; row r is step r % steps of
// sample first_sample + r / steps.
struct SeriesChunk {
  const uint8_t* present;
  uint64_t samples;
  uint64_t steps;
  uint64_t cols;
  uint64_t first_sample;
};

// A slot or a place ordered by (key, feature, item).
struct SeriesPick {
  uint64_t key = UINT64_MAX;
  uint64_t feature = UINT64_MAX;
  uint64_t item = UINT64_MAX;
  friend auto operator<=>(const SeriesPick&, const SeriesPick&) = default;
};

// Which slots are runs: none, or those ordered up to `last` (every slot for the largest pick).
struct SlotCut {
  bool any = false;
  SeriesPick last;
  bool takes(const SeriesPick& slot) const { return any && slot <= last; }
};

// Stage 1: the keys of the chunk's slots, sample by sample, then feature by feature (in
// `features` order, ascending columns), then by item.
std::vector<uint64_t> run_slot_keys(uint64_t seed, const SeriesChunk& chunk, std::span<const uint64_t> features,
                                    uint64_t run_length);

// The slots among the chunk's (keys from run_slot_keys) whose key equals `key`, as picks.
std::vector<SeriesPick> run_slots_keyed(const SeriesChunk& chunk, std::span<const uint64_t> features,
                                        uint64_t run_length, std::span<const uint64_t> slot_keys, uint64_t key);

// Stage 2: places the runs of the slots that `cut` takes, marking their cells in `mask` (one
// byte per cell of the chunk, as `present`, zero where nothing is marked yet). Returns the runs.
uint64_t place_runs(uint64_t seed, const SeriesChunk& chunk, std::span<const uint64_t> features,
                    uint64_t run_length, std::span<const uint64_t> slot_keys, const SlotCut& cut, uint8_t* mask);

// Stage 3: the chunk's free place for a run of `length` cells with the smallest (third value,
// feature, item); the largest pick (key UINT64_MAX, feature UINT64_MAX) when there is none.
SeriesPick short_run_place(uint64_t seed, const SeriesChunk& chunk, std::span<const uint64_t> features,
                           uint64_t length, const uint8_t* mask);

// The whole table at once (first_sample 0), on the worker pool: the R = min(target / L,
// capacity) runs and, when all R = target / L fit, the short run. `mask` as for place_runs.
struct RunsDone {
  uint64_t runs_placed;
  uint64_t capacity;
  bool short_placed;
};
// With `values` (the table's float64 values, row-major, a number or NaN per cell of `present`),
// `result` (as many cells) is also written: the values with NaN in the cells of the mask, each
// chunk's rows as soon as its runs are placed (the copy's memory traffic then overlaps the keys'
// arithmetic of the other chunks).
RunsDone series_runs(uint64_t seed, const SeriesChunk& table, std::span<const uint64_t> features,
                     uint64_t run_length, uint64_t target, uint8_t* mask, const double* values = nullptr,
                     double* result = nullptr);

// The slot keys of a chunk counted by their top kCutBits bits (2**kCutBits bins).
inline constexpr int kCutBits = 12;
std::vector<uint64_t> key_bins(std::span<const uint64_t> keys);

// The cut that takes the `take` smallest slots of the chunks (their keys, from run_slot_keys,
// and their key_bins).
SlotCut slot_cut(std::span<const SeriesChunk> chunks, std::span<const std::vector<uint64_t>> keys,
                 std::span<const std::vector<uint64_t>> bins, std::span<const uint64_t> features,
                 uint64_t run_length, uint64_t take);

}  // namespace lacuna
