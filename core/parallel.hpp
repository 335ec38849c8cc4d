// The worker pool, a thin layer over oneTBB and the only file that includes it: for-each over
// index ranges with recursive splitting, an order-keeping map, a sort, and the number of workers.
// Tasks never touch Python objects and never draw random numbers; the first exception of a task
// is rethrown on the calling thread. Each range polls the work's cancellation token
// (core/cancel.hpp) before it starts, in whichever thread runs it: the calling thread computes
// its own share of every loop and does the checking there, so no core is left to wait and watch.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "core/cancel.hpp"

namespace lacuna::parallel {

// The number of workers that a parallel loop started here can use (at least 1).
inline uint64_t worker_count() {
  return static_cast<uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
}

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

}  // namespace lacuna::parallel
