// The worker pool, a thin layer over oneTBB and the only file that includes it: for-each over
// index ranges with recursive splitting, an order-keeping map, sorts and a selection, and the number
// of workers.
// Tasks never touch Python objects and never draw random numbers; the first exception of a task
// is rethrown on the calling thread. Each range polls the work's cancellation token
// (core/cancel.hpp) before it starts, in whichever thread runs it: the calling thread computes
// its own share of every loop and does the checking there, so no core is left to wait and watch.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/cancel.hpp"

namespace lacuna::parallel {

// The threads that the pool's loops may use now, the calling one included: the machine's (or
// the process's CPU affinity's), or fewer while a ThreadCap holds a cap.
inline uint64_t thread_limit() {
  return static_cast<uint64_t>(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
}

// The number of workers that a parallel loop started here can use (at least 1).
inline uint64_t worker_count() {
  const auto arena = static_cast<uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  return std::max<uint64_t>(1, std::min(arena, thread_limit()));
}

// A cap on the pool's threads, set and lifted at run time. Caps act process-wide (the pool's
// own setting, the smallest of those held), so a process keeps one ThreadCap: results never
// depend on the number of threads, only the time does.
class ThreadCap {
 public:
  // Caps the pool at `n` threads (n >= 1), or lifts this cap (n = 0).
  void set(uint64_t n) {
    std::lock_guard lock(mutex_);
    control_.reset();
    if (n > 0) control_ = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, n);
    cap_ = n;
  }
  // The cap held (0: none).
  uint64_t get() const {
    std::lock_guard lock(mutex_);
    return cap_;
  }

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<tbb::global_control> control_;
  uint64_t cap_ = 0;
};

// Starts the pool's workers and has each touch this library's thread-local state, waiting at most
// `patience` for them all; never throws. The pool otherwise starts on its first loop, and then
// needs address space for the threads' stacks and memory for their thread-local blocks (which
// the C library gives a dynamically loaded library's threads lazily, and on failure ends the
// process) in the middle of a call that may have taken nearly all there is. Started early, a
// call that runs short of memory fails with an error its caller can handle.
inline void start_workers(std::chrono::milliseconds patience) noexcept {
  try {
    const uint64_t n = worker_count();
    if (n < 2) return;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::atomic<uint64_t> arrived{0};
    // One index per task, and a task holds its thread until every task has begun: so the n
    // tasks run on n threads, the calling one and every worker.
    tbb::parallel_for(
        tbb::blocked_range<uint64_t>(0, n, 1),
        [&](const tbb::blocked_range<uint64_t>& r) {
          for (uint64_t i = r.begin(); i < r.end(); ++i) {
            cancel::poll();  // reads the thread-local slot, so the thread's block is made now
            arrived.fetch_add(1, std::memory_order_relaxed);
            while (arrived.load(std::memory_order_relaxed) < n && std::chrono::steady_clock::now() < deadline) {
              std::this_thread::yield();
            }
          }
        },
        tbb::simple_partitioner());
  } catch (...) {
    // The pool could not start now (no memory, no threads): it starts on first use as before.
  }
}

// Calls body(begin, end) on disjoint subranges covering [0, n), split down to `grain` items.
template <class Body>
void for_ranges(uint64_t n, uint64_t grain, Body&& body) {
  if (n == 0) return;
  if (n <= grain) {
    cancel::poll();
    body(uint64_t{0}, n);
    return;
  }
  cancel::Token* token = cancel::current.token;
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, grain), [&](const tbb::blocked_range<uint64_t>& r) {
    cancel::Carried carried(token);
    cancel::poll();
    body(r.begin(), r.end());
  });
}

// Calls body(i) for every i in [0, n), one index being the smallest unit. The pool hands out
// ranges of many indices when it can, so each index polls: an index is a sizeable piece of work.
template <class Body>
void for_each_index(uint64_t n, Body&& body) {
  for_ranges(n, 1, [&](uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
      if (i != begin) cancel::poll();
      body(i);
    }
  });
}

// Returns [f(0), ..., f(n - 1)] in index order, whatever the order in which workers finish.
template <class F>
auto map_indices(uint64_t n, F&& f) -> std::vector<decltype(f(uint64_t{0}))> {
  std::vector<decltype(f(uint64_t{0}))> out(n);
  for_each_index(n, [&](uint64_t i) { out[i] = f(i); });
  return out;
}

// Copies `bytes` bytes between non-overlapping buffers, in chunks of 4 MiB spread over the pool.
inline void copy_bytes(void* destination, const void* source, uint64_t bytes) {
  constexpr uint64_t kChunk = uint64_t{1} << 22;
  auto* out = static_cast<char*>(destination);
  const auto* in = static_cast<const char*>(source);
  for_ranges((bytes + kChunk - 1) / kChunk, 1, [&](uint64_t begin, uint64_t end) {
    uint64_t from = begin * kChunk;
    uint64_t to = std::min(end * kChunk, bytes);
    std::memcpy(out + from, in + from, to - from);
  });
}

// Sorts [first, last) with the comparison; equal elements must be indistinguishable.
template <class It, class Less>
void sort(It first, It last, Less&& less) {
  tbb::parallel_sort(first, last, less);
}

// Grows `items` to `n` elements a slice at a time, polling the work's token between slices:
// the first touch of a large fresh buffer (the kernel clearing its pages included) takes long
// enough to matter.
template <class T>
void grow_polled(std::vector<T>& items, uint64_t n) {
  constexpr uint64_t kSlice = uint64_t{1} << 16;
  items.reserve(n);
  while (items.size() < n) {
    cancel::poll();
    items.resize(std::min<uint64_t>(n, items.size() + kSlice));
  }
}

namespace detail {

// How many of the first `p` elements of the stable merge of a and b (a first on ties) come from a.
template <class T, class Less>
uint64_t merge_split(const T* a, uint64_t na, const T* b, uint64_t nb, uint64_t p, Less& less) {
  uint64_t lo = p > nb ? p - nb : 0, hi = std::min(p, na);
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (!less(b[p - mid - 1], a[mid])) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace detail

// Sorts `items` as std::sort would, in pieces that each poll the work's token, so that a sort of
// millions of elements answers a stop like any loop of the pool: the pieces are sorted on the
// pool, then runs are merged pairwise, each merge cut at fixed output positions into pieces that
// find their inputs by a binary search. Takes a buffer as large as the items. Equal elements
// must be indistinguishable (the pieces may place them otherwise than std::sort).
template <class T, class Less>
void sort_polled(std::vector<T>& items, Less less) {
  constexpr uint64_t kPiece = uint64_t{1} << 15;
  const uint64_t n = items.size();
  cancel::poll();
  if (n <= kPiece) {
    std::sort(items.begin(), items.end(), less);
    return;
  }
  const uint64_t pieces = (n + kPiece - 1) / kPiece;
  for_each_index(pieces, [&](uint64_t q) {
    const auto begin = items.begin() + static_cast<std::ptrdiff_t>(q * kPiece);
    std::sort(begin, begin + static_cast<std::ptrdiff_t>(std::min(kPiece, n - q * kPiece)), less);
  });
  std::vector<T> other;
  grow_polled(other, n);
  for (uint64_t width = kPiece; width < n; width *= 2) {
    // A piece of output lies within one pair of runs, since the width is a multiple of kPiece.
    for_each_index(pieces, [&](uint64_t q) {
      const uint64_t start = q * kPiece / (2 * width) * (2 * width);
      const uint64_t middle = std::min(start + width, n), end = std::min(start + 2 * width, n);
      const T* a = items.data() + start;
      const T* b = items.data() + middle;
      const uint64_t na = middle - start, nb = end - middle;
      const uint64_t p0 = q * kPiece - start, p1 = std::min((q + 1) * kPiece, n) - start;
      const uint64_t i0 = detail::merge_split(a, na, b, nb, p0, less);
      const uint64_t i1 = detail::merge_split(a, na, b, nb, p1, less);
      std::merge(a + i0, a + i1, b + (p0 - i0), b + (p1 - i1), other.data() + start + p0, less);
    });
    items.swap(other);
  }
}

// Places in items[nth] the element that a full sort by `less` would put there, with no greater
// one before it and no smaller one after it, as std::nth_element does, polling the work's token
// between partitions: each narrows the range around nth, and a small range (or one that did not
// narrow as expected) ends with std::nth_element. Equal elements must be indistinguishable.
template <class T, class Less>
void select_polled(std::vector<T>& items, uint64_t nth, Less less) {
  constexpr std::ptrdiff_t kSmall = std::ptrdiff_t{1} << 15;
  auto first = items.begin(), last = items.end();
  const auto target = items.begin() + static_cast<std::ptrdiff_t>(nth);
  // Halving ranges need about log2(n) rounds; twice as many means poor pivots.
  for (int rounds = 2 * static_cast<int>(std::bit_width(items.size())); last - first > kSmall && rounds > 0; --rounds) {
    cancel::poll();
    const auto middle = first + (last - first) / 2;
    T low = *first, mid = *middle, high = *(last - 1);
    if (less(mid, low)) std::swap(mid, low);
    if (less(high, mid)) std::swap(high, mid);
    if (less(mid, low)) std::swap(mid, low);
    const T pivot = mid;
    const auto equal_begin = std::partition(first, last, [&](const T& x) { return less(x, pivot); });
    const auto equal_end = std::partition(equal_begin, last, [&](const T& x) { return !less(pivot, x); });
    if (target < equal_begin) {
      last = equal_begin;
    } else if (target < equal_end) {
      return;
    } else {
      first = equal_end;
    }
  }
  cancel::poll();
  if (target < last) std::nth_element(first, target, last, less);
}

}  // namespace lacuna::parallel
