#include "core/generators/series.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/cancel.hpp"
#include "core/kernels/marking.hpp"
#include "core/parallel.hpp"
#include "core/random_source.hpp"

namespace lacuna {

namespace {

// The keys of ranges of items, each range of its own group, written where the caller says: a
// range's 8-item ChaCha blocks go into the lanes of the next chacha12_blocks_at call, whatever
// their group (a lane's counter carries the group), so ranges of many features fill the eight
// lanes together. A block that two ranges touch is computed once for each. The keys are there
// once flush() has run.
class KeyBatch {
 public:
  explicit KeyBatch(uint64_t seed) : key_(expand_seed(seed)) {}

  void add(uint64_t group, uint64_t first, uint64_t count, uint64_t* out) {
    const uint64_t end = first + count;
    while (first < end) {
      const uint64_t block = first / 8;
      const uint64_t stop = std::min(end, (block + 1) * 8);
      shares_[lanes_++] = {(group << 40) + block, static_cast<uint32_t>(first % 8),
                           static_cast<uint32_t>(stop - block * 8), out};
      out += stop - first;
      first = stop;
      if (lanes_ == kChaChaGroup) flush();
    }
  }

  void flush() {
    if (lanes_ == 0) return;
    uint64_t counters[kChaChaGroup];
    for (unsigned l = 0; l < kChaChaGroup; ++l) counters[l] = shares_[l < lanes_ ? l : 0].counter;
    chacha12_blocks_at(key_, counters, kSeriesNonce, words_);
    for (unsigned l = 0; l < lanes_; ++l) {
      const Share& sh = shares_[l];
      const uint32_t* w = words_ + 16 * l;
      uint64_t* to = sh.out;
      for (uint32_t j = sh.lo; j < sh.hi; ++j) *to++ = w[2 * j] | (uint64_t{w[2 * j + 1]} << 32);
    }
    lanes_ = 0;
  }

 private:
  // A block's share of a range: its items lo .. hi - 1 (within the block) go to out.
  struct Share {
    uint64_t counter;
    uint32_t lo, hi;
    uint64_t* out;
  };
  std::array<uint32_t, 8> key_;
  Share shares_[kChaChaGroup];
  unsigned lanes_ = 0;
  uint32_t words_[16 * kChaChaGroup];
};

// Calls visit(n, first step, length) for each maximal stretch of the cells of listed feature n
// (column features[n]) of sample s of the chunk that keep(cell) holds (cell = row * cols +
// column within the chunk), feature by feature, then by step. The stages go sample by sample:
// a sample's cells (steps x cols bytes) stay in the first-level cache while its features are
// read column-wise, where a pass per feature over the whole chunk would miss it.
template <class Keep, class Visit>
void for_sample_stretches(const SeriesChunk& c, std::span<const uint64_t> features, uint64_t s, Keep&& keep,
                          Visit&& visit) {
  for (size_t n = 0; n < features.size(); ++n) {
    const uint64_t column = s * c.steps * c.cols + features[n];
    uint64_t t = 0;
    while (t < c.steps) {
      if (!keep(column + t * c.cols)) {
        ++t;
        continue;
      }
      const uint64_t b = t;
      while (t < c.steps && keep(column + t * c.cols)) ++t;
      visit(n, b, t - b);
    }
  }
}

uint64_t item_of(const SeriesChunk& c, uint64_t s, uint64_t t) { return (c.first_sample + s) * c.steps + t; }

// for_sample_stretches of the present cells of sample s. A sample whose cells are all present
// (the usual case) has one stretch per series, found by one search for a zero byte (vectorised
// by the C library) rather than by reading the sample a column at a time.
template <class Visit>
void for_sample_present(const SeriesChunk& c, std::span<const uint64_t> features, uint64_t s, Visit&& visit) {
  const uint8_t* present = c.present;
  if (c.steps > 0 && std::memchr(present + s * c.steps * c.cols, 0, c.steps * c.cols) == nullptr) {
    for (size_t n = 0; n < features.size(); ++n) visit(n, uint64_t{0}, c.steps);
    return;
  }
  for_sample_stretches(c, features, s, [present](uint64_t at) { return present[at] != 0; }, visit);
}

// Calls visit(n, sample, first step, length) for every stretch of present cells of the chunk,
// sample by sample, then as for_sample_stretches.
template <class Visit>
void for_present_stretches(const SeriesChunk& c, std::span<const uint64_t> features, Visit&& visit) {
  for (uint64_t s = 0; s < c.samples; ++s) {
    cancel::poll();
    for_sample_present(c, features, s, [&](size_t n, uint64_t b, uint64_t length) { visit(n, s, b, length); });
  }
}

}  // namespace

std::vector<uint64_t> run_slot_keys(uint64_t seed, const SeriesChunk& chunk, std::span<const uint64_t> features,
                                    uint64_t run_length) {
  // A series has at most floor(steps / L) slots: room for all, cut to those there are.
  std::vector<uint64_t> out(chunk.samples * features.size() * (chunk.steps / run_length));
  KeyBatch batch(seed);
  uint64_t at = 0;
  for_present_stretches(chunk, features, [&](size_t n, uint64_t s, uint64_t b, uint64_t length) {
    const uint64_t slots = length / run_length;
    if (slots == 0) return;
    batch.add(features[n], item_of(chunk, s, b), slots, out.data() + at);
    at += slots;
  });
  batch.flush();
  out.resize(at);
  return out;
}

std::vector<SeriesPick> run_slots_keyed(const SeriesChunk& chunk, std::span<const uint64_t> features,
                                        uint64_t run_length, std::span<const uint64_t> slot_keys, uint64_t key) {
  std::vector<SeriesPick> out;
  size_t at = 0;
  for_present_stretches(chunk, features, [&](size_t n, uint64_t s, uint64_t b, uint64_t length) {
    const uint64_t first = item_of(chunk, s, b);
    for (uint64_t j = 0; j < length / run_length; ++j, ++at) {
      if (slot_keys[at] == key) out.push_back({key, features[n], first + j});
    }
  });
  return out;
}

uint64_t place_runs(uint64_t seed, const SeriesChunk& chunk, std::span<const uint64_t> features,
                    uint64_t run_length, std::span<const uint64_t> slot_keys, const SlotCut& cut, uint8_t* mask) {
  if (!cut.any) return 0;
  // The chunk's stretches with runs: the item of their first place's second value, and their
  // first cell in the mask.
  struct Segment {
    uint64_t feature, item, runs, room;
    uint8_t* cell;
  };
  std::vector<Segment> segments;
  size_t at = 0;
  for_present_stretches(chunk, features, [&](size_t n, uint64_t s, uint64_t b, uint64_t length) {
    const uint64_t f = features[n];
    const uint64_t first = item_of(chunk, s, b);
    uint64_t runs = 0;
    for (uint64_t j = 0; j < length / run_length; ++j, ++at) runs += cut.takes({slot_keys[at], f, first + j});
    if (runs == 0) return;
    segments.push_back({f, first + kSeriesSecondValue, runs, length - runs * (run_length - 1),
                        mask + (s * chunk.steps + b) * chunk.cols + f});
  });
  // Selection sampling, eight stretches at a time, one per ChaCha lane: each lane computes the
  // 8-item block of the next places of its stretch only when it gets there, and a stretch ends
  // at its last run, so the places after it (about a fifth of them) cost no key. Every walk
  // ends: once as many places are left as runs are wanted, each is taken.
  struct Walk {
    const Segment* g;
    uint64_t t, taken;
  };
  const auto key = expand_seed(seed);
  Walk walks[kChaChaGroup];
  unsigned active = 0;
  size_t next = 0;
  uint64_t counters[kChaChaGroup];
  uint32_t words[16 * kChaChaGroup];
  for (;;) {
    while (active < kChaChaGroup && next < segments.size()) walks[active++] = {&segments[next++], 0, 0};
    if (active == 0) break;
    for (unsigned l = 0; l < kChaChaGroup; ++l) {
      const Walk& w = walks[l < active ? l : 0];
      counters[l] = (w.g->feature << 40) + (w.g->item + w.t) / 8;
    }
    chacha12_blocks_at(key, counters, kSeriesNonce, words);
    unsigned kept = 0;
    for (unsigned l = 0; l < active; ++l) {
      Walk w = walks[l];
      const Segment& g = *w.g;
      const uint32_t* block = words + 16 * l;
      for (uint64_t j = (g.item + w.t) % 8; j < 8 && w.taken < g.runs; ++j, ++w.t) {
        const uint64_t value = block[2 * j] | (uint64_t{block[2 * j + 1]} << 32);
        if (RandomSource::below_from(value, g.room - w.t) < g.runs - w.taken) {
          uint8_t* run = g.cell + (w.t + w.taken * (run_length - 1)) * chunk.cols;
          for (uint64_t i = 0; i < run_length; ++i) run[i * chunk.cols] = 1;
          ++w.taken;
        }
      }
      if (w.taken < g.runs) walks[kept++] = w;
    }
    active = kept;
  }
  uint64_t placed = 0;
  for (const Segment& g : segments) placed += g.runs;
  return placed;
}

SeriesPick short_run_place(uint64_t seed, const SeriesChunk& chunk, std::span<const uint64_t> features,
                           uint64_t length, const uint8_t* mask) {
  SeriesPick best;
  struct Stretch {
    uint64_t feature, item, places;
  };
  std::vector<Stretch> stretches;
  std::vector<uint64_t> third(features.size() * chunk.steps);
  KeyBatch batch(seed);
  const uint8_t* present = chunk.present;
  for (uint64_t s = 0; s < chunk.samples; ++s) {
    cancel::poll();
    stretches.clear();
    uint64_t used = 0;
    for_sample_stretches(chunk, features, s, [present, mask](uint64_t at) { return present[at] != 0 && mask[at] == 0; },
                         [&](size_t n, uint64_t b, uint64_t free) {
      if (free < length) return;
      const Stretch r{features[n], item_of(chunk, s, b), free - length + 1};
      stretches.push_back(r);
      batch.add(r.feature, r.item + 2 * kSeriesSecondValue, r.places, third.data() + used);
      used += r.places;
    });
    batch.flush();
    const uint64_t* value = third.data();
    for (const Stretch& r : stretches) {
      for (uint64_t t = 0; t < r.places; ++t, ++value) {
        if (*value <= best.key) best = std::min(best, SeriesPick{*value, r.feature, r.item + t});
      }
    }
  }
  return best;
}

std::vector<uint64_t> key_bins(std::span<const uint64_t> keys) {
  std::vector<uint64_t> counts(uint64_t{1} << kCutBits, 0);
  for (uint64_t k : keys) ++counts[k >> (64 - kCutBits)];
  return counts;
}

SlotCut slot_cut(std::span<const SeriesChunk> chunks, std::span<const std::vector<uint64_t>> keys,
                 std::span<const std::vector<uint64_t>> bins, std::span<const uint64_t> features,
                 uint64_t run_length, uint64_t take) {
  uint64_t total = 0;
  for (const auto& k : keys) total += k.size();
  if (take == 0) return {};
  if (take >= total) return {true, {}};
  // The bin that holds the take-th smallest key, then the key in it.
  uint64_t bin = 0, before = 0;
  for (;; ++bin) {
    uint64_t n = 0;
    for (const auto& c : bins) n += c[bin];
    if (before + n >= take) break;
    before += n;
  }
  // The bin's keys, gathered chunk by chunk on the pool (a serial pass over every key would be
  // a sizeable part of the whole call's time on two cores).
  std::vector<std::vector<uint64_t>> found(keys.size());
  parallel::for_ranges(keys.size(), 1, [&](uint64_t begin, uint64_t end) {
    for (uint64_t c = begin; c < end; ++c) {
      for (uint64_t x : keys[c]) {
        if (x >> (64 - kCutBits) == bin) found[c].push_back(x);
      }
    }
  });
  std::vector<uint64_t> in_bin;
  for (const auto& f : found) in_bin.insert(in_bin.end(), f.begin(), f.end());
  const uint64_t rank = take - before - 1;
  std::nth_element(in_bin.begin(), in_bin.begin() + static_cast<ptrdiff_t>(rank), in_bin.end());
  const uint64_t cut = in_bin[rank];
  uint64_t below = before, equal = 0;
  for (uint64_t x : in_bin) {
    below += x < cut;
    equal += x == cut;
  }
  const uint64_t need = take - below;
  if (need == equal) return {true, {cut, UINT64_MAX, UINT64_MAX}};
  std::vector<SeriesPick> ties;
  for (size_t c = 0; c < chunks.size(); ++c) {
    for (const SeriesPick& p : run_slots_keyed(chunks[c], features, run_length, keys[c], cut)) ties.push_back(p);
  }
  std::sort(ties.begin(), ties.end());
  return {true, ties[need - 1]};
}

namespace {

// out[i] = NaN where mask[i] is set, values[i] (its bits as they are) elsewhere: the choice made
// on the bits, so that the loop is vectorised, where a branch would be mispredicted on the
// masked cells (a third of them, at random).
void masked_values(const double* __restrict values, const uint8_t* __restrict mask, uint64_t cells,
                   double* __restrict out) {
  const auto missing = std::bit_cast<uint64_t>(missing_value());
  for (uint64_t i = 0; i < cells; ++i) {
    const uint64_t take = uint64_t{0} - static_cast<uint64_t>(mask[i] != 0);
    out[i] = std::bit_cast<double>((std::bit_cast<uint64_t>(values[i]) & ~take) | (missing & take));
  }
}

}  // namespace

RunsDone series_runs(uint64_t seed, const SeriesChunk& table, std::span<const uint64_t> features,
                     uint64_t run_length, uint64_t target, uint8_t* mask, const double* values, double* result) {
  // Chunks of whole samples, about 2**17 listed cells each.
  const uint64_t per_sample = std::max<uint64_t>(1, table.steps * std::max<size_t>(1, features.size()));
  const uint64_t samples_per_chunk = std::max<uint64_t>(1, (uint64_t{1} << 17) / per_sample);
  const uint64_t count = (table.samples + samples_per_chunk - 1) / samples_per_chunk;
  std::vector<SeriesChunk> chunks(count);
  for (uint64_t c = 0; c < count; ++c) {
    const uint64_t first = c * samples_per_chunk;
    chunks[c] = {table.present + first * table.steps * table.cols,
                 std::min(samples_per_chunk, table.samples - first), table.steps, table.cols, first};
  }
  const auto rows_of = [&](uint64_t c) { return chunks[c].first_sample * table.steps * table.cols; };
  // Each chunk's keys are counted into bins while they are still in cache.
  std::vector<std::vector<uint64_t>> keys(count), bins(count);
  parallel::for_ranges(count, 1, [&](uint64_t begin, uint64_t end) {
    for (uint64_t c = begin; c < end; ++c) {
      keys[c] = run_slot_keys(seed, chunks[c], features, run_length);
      bins[c] = key_bins(keys[c]);
    }
  });
  uint64_t capacity = 0;
  for (const auto& k : keys) capacity += k.size();
  const uint64_t runs = target / run_length, shortfall = target % run_length;
  const SlotCut cut = slot_cut(chunks, keys, bins, features, run_length, std::min(runs, capacity));
  std::vector<uint64_t> placed(count, 0);
  parallel::for_ranges(count, 1, [&](uint64_t begin, uint64_t end) {
    for (uint64_t c = begin; c < end; ++c) {
      placed[c] = place_runs(seed, chunks[c], features, run_length, keys[c], cut, mask + rows_of(c));
      if (result != nullptr) {
        const uint64_t at = rows_of(c);
        masked_values(values + at, mask + at, chunks[c].samples * table.steps * table.cols, result + at);
      }
    }
  });
  RunsDone done{0, capacity, false};
  for (uint64_t p : placed) done.runs_placed += p;
  if (shortfall == 0 || runs > capacity) return done;
  std::vector<SeriesPick> best(count);
  parallel::for_ranges(count, 1, [&](uint64_t begin, uint64_t end) {
    for (uint64_t c = begin; c < end; ++c) best[c] = short_run_place(seed, chunks[c], features, shortfall, mask + rows_of(c));
  });
  const SeriesPick pick = *std::min_element(best.begin(), best.end());
  if (pick.item == UINT64_MAX) return done;
  for (uint64_t j = 0; j < shortfall; ++j) {
    const uint64_t at = (pick.item + j) * table.cols + pick.feature;
    mask[at] = 1;
    if (result != nullptr) result[at] = missing_value();
  }
  done.short_placed = true;
  return done;
}

}  // namespace lacuna
