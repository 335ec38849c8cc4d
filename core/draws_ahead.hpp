// Bounded draws computed ahead: the stream is counter-based, so the words at any position can be
// read without drawing them, and a long run of draw_below(n) is computed in parallel on the
// assumption that no value is rejected (the odds are below n / 2^64 a value). From the first
// rejected value on the draw goes value after value, as draw_below does, and the computing ahead
// goes on after it. The random source draws a protected column per row this way, and the block
// plan draws a block's rows from their place in the stream; the tests give scripted words.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <span>
#include <vector>

#include "core/parallel.hpp"
#include "core/random_source.hpp"

namespace lacuna {

// Any stream that can tell its words at a position: words.peek_words(first, out) writes the words
// at positions [first, first + out.size()).
template <class Words>
concept WordStream = requires(const Words& words, uint64_t first, std::span<uint32_t> out) {
  words.peek_words(first, out);
};

// draw_below(n) (n > 0) for every element of `out` in turn, reading the stream of `words` from
// word `first` on; returns the number of words the draws took (two a value: one value a draw, one
// more for each value it rejected).
template <WordStream Words>
uint64_t draw_below_each_at(const Words& words, uint64_t first, uint64_t n, std::span<uint64_t> out) {
  constexpr uint64_t kDrawsPerTask = 16384;
  constexpr uint64_t kDrawsAtOnce = uint64_t{1} << 20;  // what a rejection may waste
  auto value_at = [&](uint64_t word) {
    uint32_t pair[2];
    words.peek_words(word, pair);
    return pair[0] | (uint64_t{pair[1]} << 32);
  };
  uint64_t position = first;
  uint64_t done = 0;
  while (done < out.size()) {
    const uint64_t count = std::min<uint64_t>(out.size() - done, kDrawsAtOnce);
    const uint64_t tasks = (count + kDrawsPerTask - 1) / kDrawsPerTask;
    std::vector<uint64_t> first_rejected(tasks, count);
    parallel::for_each_index(tasks, [&](uint64_t t) {
      const uint64_t begin = t * kDrawsPerTask, end = std::min(begin + kDrawsPerTask, count);
      std::vector<uint32_t> buffer(2 * (end - begin));
      words.peek_words(position + 2 * begin, buffer);
      for (uint64_t i = begin; i < end; ++i) {
        const uint64_t x = buffer[2 * (i - begin)] | (uint64_t{buffer[2 * (i - begin) + 1]} << 32);
        if (RandomSource::rejects(x, n)) [[unlikely]] {
          first_rejected[t] = i;
          return;
        }
        out[done + i] = RandomSource::below_from(x, n);
      }
    });
    const uint64_t accepted = *std::min_element(first_rejected.begin(), first_rejected.end());
    position += 2 * accepted;
    done += accepted;
    if (accepted == count) continue;
    uint64_t x = value_at(position);
    position += 2;
    while (RandomSource::rejects(x, n)) {
      x = value_at(position);
      position += 2;
    }
    out[done++] = RandomSource::below_from(x, n);
  }
  return position - first;
}

}  // namespace lacuna
