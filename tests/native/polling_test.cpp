// Native unit tests of the long serial steps that must answer a stop: the polled sort and
// selection of the pool give what std::sort and std::nth_element give, and they, the nearest
// search of GM with a variance and MAR's driver queue stop once the work's token says so.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/generators/driver_queue.hpp"
#include "core/kernels/nearest.hpp"
#include "core/parallel.hpp"

namespace {

namespace cancel = lacuna::cancel;

int failures = 0;
int checks = 0;

void check(bool ok, const char* what) {
  ++checks;
  if (!ok) {
    ++failures;
    std::printf("FAIL polling: %s\n", what);
  }
}

// Pseudo-random values with many repeats, from a fixed linear congruential sequence.
std::vector<uint64_t> values(uint64_t n, uint64_t distinct) {
  std::vector<uint64_t> out(n);
  uint64_t x = 12345;
  for (auto& v : out) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    v = (x >> 17) % distinct;
  }
  return out;
}

// Whether `work` throws Stopped when run under a token whose hook asks to stop at its first call.
template <class Work>
bool stops(Work&& work) {
  cancel::Token token([](void*) { return true; }, nullptr, std::chrono::steady_clock::duration::zero());
  cancel::Scope scope(token);
  try {
    work();
  } catch (const cancel::Stopped&) {
    return true;
  }
  return false;
}

void sorts_and_selections_agree_with_the_standard_ones() {
  // Around the piece size of the polled sort and selection (2^15), with and without repeats.
  for (uint64_t n : {0ULL, 1ULL, 1000ULL, 32768ULL, 32769ULL, 100000ULL, 300001ULL}) {
    for (uint64_t distinct : {3ULL, 1ULL << 40}) {
      const std::vector<uint64_t> input = values(n, distinct);
      std::vector<uint64_t> expected = input, sorted = input;
      std::sort(expected.begin(), expected.end());
      lacuna::parallel::sort_polled(sorted, std::less<>());
      check(sorted == expected, "sort_polled gives std::sort's order");
      for (uint64_t nth : {uint64_t{0}, n / 3, n - 1}) {
        if (nth >= n) continue;
        std::vector<uint64_t> selected = input;
        lacuna::parallel::select_polled(selected, nth, std::less<>());
        const bool before = std::all_of(selected.begin(), selected.begin() + static_cast<std::ptrdiff_t>(nth),
                                        [&](uint64_t v) { return v <= selected[nth]; });
        const bool after = std::all_of(selected.begin() + static_cast<std::ptrdiff_t>(nth), selected.end(),
                                       [&](uint64_t v) { return v >= selected[nth]; });
        check(selected[nth] == expected[nth] && before && after, "select_polled places the nth element");
      }
    }
  }
}

void long_steps_stop_when_told() {
  const uint64_t n = 200000;
  const std::vector<uint64_t> input = values(n, 1ULL << 40);
  check(stops([&] {
          std::vector<uint64_t> v = input;
          lacuna::parallel::sort_polled(v, std::less<>());
        }),
        "sort_polled stops");
  check(stops([&] {
          std::vector<uint64_t> v = input;
          lacuna::parallel::select_polled(v, n / 2, std::less<>());
        }),
        "select_polled stops");

  // Candidates as a column holds them: by row, values in any order.
  std::vector<std::pair<double, uint64_t>> candidates(n);
  for (uint64_t r = 0; r < n; ++r) candidates[r] = {static_cast<double>(input[r] % 1000003), r};
  std::vector<double> samples(n / 2);
  for (uint64_t t = 0; t < samples.size(); ++t) samples[t] = static_cast<double>(input[t] % 999983);
  check(stops([&] { lacuna::NearestRemaining nearest(candidates); }), "the nearest search's sort stops");
  lacuna::NearestRemaining nearest(candidates);
  check(stops([&] { nearest.take_each(samples); }), "the nearest search's takes stop");
  check(stops([&] { lacuna::DriverQueue queue(lacuna::Ordering::kMax, 0.0, {}, candidates, n); }),
        "the sort of a driver queue with one sample stops");
}

}  // namespace

// Runs the tests above; their number of checks and of failures.
std::pair<int, int> polling_units() {
  sorts_and_selections_agree_with_the_standard_ones();
  long_steps_stop_when_told();
  return {checks, failures};
}
