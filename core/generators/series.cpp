#include "core/generators/series.hpp"

#include <algorithm>

#include "core/cancel.hpp"
#include "core/parallel.hpp"
#include "core/random_source.hpp"

namespace lacuna {

void keys_of_ranges(const std::array<uint32_t, 8>& key, uint64_t nonce, uint64_t group,
                    std::span<const ItemRange> ranges, uint64_t* out) {
  // A block's share of a range: its items lo .. hi - 1 (within the block) go to out + at.
  struct Share {
    uint64_t block;
    uint32_t lo, hi;
    uint64_t at;
  };
  Share shares[kChaChaGroup];
  unsigned lanes = 0;
  uint32_t words[16 * kChaChaGroup];
  const auto flush = [&] {
    uint64_t counters[kChaChaGroup];
    for (unsigned l = 0; l < kChaChaGroup; ++l) counters[l] = (group << 40) + shares[l < lanes ? l : 0].block;
    chacha12_blocks_at(key, counters, nonce, words);
    for (unsigned l = 0; l < lanes; ++l) {
      const Share& sh = shares[l];
      uint64_t* to = out + sh.at;
      for (uint32_t j = sh.lo; j < sh.hi; ++j) *to++ = words[16 * l + 2 * j] | (uint64_t{words[16 * l + 2 * j + 1]} << 32);
    }
    lanes = 0;
  };
  uint64_t at = 0;
  for (const ItemRange& r : ranges) {
    uint64_t item = r.first;
    const uint64_t end = r.first + r.count;
    while (item < end) {
      const uint64_t block = item / 8;
      const uint64_t stop = std::min(end, (block + 1) * 8);
      shares[lanes++] = {block, static_cast<uint32_t>(item % 8), static_cast<uint32_t>(stop - block * 8), at};
      at += stop - item;
      item = stop;
      if (lanes == kChaChaGroup) flush();
    }
  }
  if (lanes > 0) flush();
}

namespace {

// The chunk's cells of the listed features, feature by feature (each feature's rows
// contiguous, which the scans below read byte after byte): keep(row * cols + column).
template <class Keep>
std::vector<uint8_t> by_feature(const SeriesChunk& c, std::span<const uint64_t> features, Keep&& keep) {
  const uint64_t rows = c.samples * c.steps;
  std::vector<uint8_t> out(rows * features.size());
  for (uint64_t r = 0; r < rows; ++r) {
    for (size_t n = 0; n < features.size(); ++n) out[n * rows + r] = keep(r * c.cols + features[n]) ? 1 : 0;
  }
  return out;
}

std::vector<uint8_t> present_by_feature(const SeriesChunk& c, std::span<const uint64_t> features) {
  const uint8_t* present = c.present;
  return by_feature(c, features, [present](uint64_t at) { return present[at] != 0; });
}

// Calls visit(sample, first step, length) for each maximal stretch of nonzero cells of one
// feature's rows of the chunk (`cells`, as by_feature lays them out), sample by sample.
template <class Visit>
void for_stretches(const SeriesChunk& c, const uint8_t* cells, Visit&& visit) {
  for (uint64_t s = 0; s < c.samples; ++s) {
    const uint8_t* x = cells + s * c.steps;
    uint64_t t = 0;
    while (t < c.steps) {
      if (x[t] == 0) {
        ++t;
        continue;
      }
      const uint64_t b = t;
      while (t < c.steps && x[t] != 0) ++t;
      visit(s, b, t - b);
    }
  }
}

uint64_t item_of(const SeriesChunk& c, uint64_t s, uint64_t t) { return (c.first_sample + s) * c.steps + t; }

// Fills `ranges` with the items that one feature's stretches key: `count(length)` items (none
// when 0) from each stretch's first cell's item plus `offset`; returns how many in all.
template <class Count>
uint64_t stretch_ranges(const SeriesChunk& c, const uint8_t* cells, uint64_t offset, Count&& count,
                        std::vector<ItemRange>& ranges) {
  ranges.clear();
  uint64_t total = 0;
  for_stretches(c, cells, [&](uint64_t s, uint64_t b, uint64_t length) {
    const uint64_t n = count(length);
    if (n == 0) return;
    ranges.push_back({item_of(c, s, b) + offset, n});
    total += n;
  });
  return total;
}

}  // namespace

std::vector<uint64_t> run_slot_keys(uint64_t seed, const SeriesChunk& chunk, std::span<const uint64_t> features,
                                    uint64_t run_length) {
  const auto key = expand_seed(seed);
  std::vector<uint64_t> out;
  std::vector<ItemRange> ranges;
  const std::vector<uint8_t> cells = present_by_feature(chunk, features);
  const uint64_t rows = chunk.samples * chunk.steps;
  for (size_t n = 0; n < features.size(); ++n) {
    const uint64_t f = features[n];
    cancel::poll();
    const uint64_t slots = stretch_ranges(chunk, cells.data() + n * rows, 0,
                                          [&](uint64_t length) { return length / run_length; }, ranges);
    const size_t at = out.size();
    out.resize(at + slots);
    keys_of_ranges(key, kSeriesNonce, f, ranges, out.data() + at);
  }
  return out;
}

std::vector<SeriesPick> run_slots_keyed(const SeriesChunk& chunk, std::span<const uint64_t> features,
                                        uint64_t run_length, std::span<const uint64_t> slot_keys, uint64_t key) {
  std::vector<SeriesPick> out;
  size_t at = 0;
  const std::vector<uint8_t> cells = present_by_feature(chunk, features);
  const uint64_t rows = chunk.samples * chunk.steps;
  for (size_t n = 0; n < features.size(); ++n) {
    const uint64_t f = features[n];
    for_stretches(chunk, cells.data() + n * rows, [&](uint64_t s, uint64_t b, uint64_t length) {
      const uint64_t first = item_of(chunk, s, b);
      for (uint64_t j = 0; j < length / run_length; ++j, ++at) {
        if (slot_keys[at] == key) out.push_back({key, f, first + j});
      }
    });
  }
  return out;
}

uint64_t place_runs(uint64_t seed, const SeriesChunk& chunk, std::span<const uint64_t> features,
                    uint64_t run_length, std::span<const uint64_t> slot_keys, const SlotCut& cut, uint8_t* mask) {
  if (!cut.any) return 0;
  const auto key = expand_seed(seed);
  struct Segment {
    uint64_t sample, first, length, runs;
  };
  std::vector<Segment> segments;
  std::vector<ItemRange> ranges;
  std::vector<uint64_t> second;
  uint64_t placed = 0;
  size_t at = 0;
  const std::vector<uint8_t> cells = present_by_feature(chunk, features);
  const uint64_t rows = chunk.samples * chunk.steps;
  for (size_t n = 0; n < features.size(); ++n) {
    const uint64_t f = features[n];
    cancel::poll();
    segments.clear();
    ranges.clear();
    uint64_t places = 0;
    for_stretches(chunk, cells.data() + n * rows, [&](uint64_t s, uint64_t b, uint64_t length) {
      const uint64_t first = item_of(chunk, s, b);
      uint64_t runs = 0;
      for (uint64_t j = 0; j < length / run_length; ++j, ++at) runs += cut.takes({slot_keys[at], f, first + j});
      if (runs == 0) return;
      segments.push_back({s, b, length, runs});
      const uint64_t room = length - runs * (run_length - 1);
      ranges.push_back({first + kSeriesSecondValue, room});
      places += room;
    });
    second.resize(places);
    keys_of_ranges(key, kSeriesNonce, f, ranges, second.data());
    const uint64_t* value = second.data();
    for (const Segment& g : segments) {
      const uint64_t room = g.length - g.runs * (run_length - 1);
      uint8_t* cell = mask + (g.sample * chunk.steps + g.first) * chunk.cols + f;
      uint64_t taken = 0;
      for (uint64_t t = 0; t < room && taken < g.runs; ++t) {
        if (RandomSource::below_from(value[t], room - t) < g.runs - taken) {
          uint8_t* run = cell + (t + taken * (run_length - 1)) * chunk.cols;
          for (uint64_t j = 0; j < run_length; ++j) run[j * chunk.cols] = 1;
          ++taken;
        }
      }
      value += room;
      placed += taken;
    }
  }
  return placed;
}

SeriesPick short_run_place(uint64_t seed, const SeriesChunk& chunk, std::span<const uint64_t> features,
                           uint64_t length, const uint8_t* mask) {
  const auto key = expand_seed(seed);
  SeriesPick best;
  std::vector<ItemRange> ranges;
  std::vector<uint64_t> third;
  const uint8_t* present = chunk.present;
  const std::vector<uint8_t> cells =
      by_feature(chunk, features, [present, mask](uint64_t at) { return present[at] != 0 && mask[at] == 0; });
  const uint64_t rows = chunk.samples * chunk.steps;
  for (size_t n = 0; n < features.size(); ++n) {
    const uint64_t f = features[n];
    cancel::poll();
    const uint64_t places = stretch_ranges(
        chunk, cells.data() + n * rows, 2 * kSeriesSecondValue,
        [&](uint64_t free) { return free < length ? 0 : free - length + 1; }, ranges);
    third.resize(places);
    keys_of_ranges(key, kSeriesNonce, f, ranges, third.data());
    const uint64_t* value = third.data();
    for (const ItemRange& r : ranges) {
      for (uint64_t t = 0; t < r.count; ++t, ++value) {
        if (*value <= best.key) best = std::min(best, SeriesPick{*value, f, r.first + t - 2 * kSeriesSecondValue});
      }
    }
  }
  return best;
}

SlotCut slot_cut(std::span<const SeriesChunk> chunks, std::span<const std::vector<uint64_t>> keys,
                 std::span<const uint64_t> features, uint64_t run_length, uint64_t take) {
  uint64_t total = 0;
  for (const auto& k : keys) total += k.size();
  if (take == 0) return {};
  if (take >= total) return {true, {}};
  // The bin (top bits of the key) that holds the take-th smallest key, then the key in it.
  constexpr int kBits = 12;
  std::vector<std::vector<uint64_t>> counts(keys.size());
  parallel::for_ranges(keys.size(), 1, [&](uint64_t begin, uint64_t end) {
    for (uint64_t c = begin; c < end; ++c) {
      counts[c].assign(uint64_t{1} << kBits, 0);
      for (uint64_t k : keys[c]) ++counts[c][k >> (64 - kBits)];
    }
  });
  uint64_t bin = 0, before = 0;
  for (;; ++bin) {
    uint64_t n = 0;
    for (const auto& c : counts) n += c[bin];
    if (before + n >= take) break;
    before += n;
  }
  std::vector<uint64_t> in_bin;
  for (const auto& k : keys) {
    for (uint64_t x : k) {
      if (x >> (64 - kBits) == bin) in_bin.push_back(x);
    }
  }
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

RunsDone series_runs(uint64_t seed, const SeriesChunk& table, std::span<const uint64_t> features,
                     uint64_t run_length, uint64_t target, uint8_t* mask) {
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
  std::vector<std::vector<uint64_t>> keys(count);
  parallel::for_ranges(count, 1, [&](uint64_t begin, uint64_t end) {
    for (uint64_t c = begin; c < end; ++c) keys[c] = run_slot_keys(seed, chunks[c], features, run_length);
  });
  uint64_t capacity = 0;
  for (const auto& k : keys) capacity += k.size();
  const uint64_t runs = target / run_length, shortfall = target % run_length;
  const SlotCut cut = slot_cut(chunks, keys, features, run_length, std::min(runs, capacity));
  std::vector<uint64_t> placed(count, 0);
  parallel::for_ranges(count, 1, [&](uint64_t begin, uint64_t end) {
    for (uint64_t c = begin; c < end; ++c) {
      placed[c] = place_runs(seed, chunks[c], features, run_length, keys[c], cut, mask + rows_of(c));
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
  for (uint64_t j = 0; j < shortfall; ++j) mask[(pick.item + j) * table.cols + pick.feature] = 1;
  done.short_placed = true;
  return done;
}

}  // namespace lacuna
