// The per-object use flag: 0 when free, n > 0 while n shared uses run, -1 during one exclusive
// use. Uses are taken with compare-and-swap and never waited for, so the flag stays sound on an
// interpreter without a global lock; a busy object fails at once with RuntimeError.
#pragma once

#include <atomic>
#include <cstdint>

#include "binding/errors.hpp"

namespace lacuna::py {

class BorrowFlag {
 public:
  // Takes the exclusive use or raises RuntimeError "Already borrowed".
  void acquire_exclusive() {
    intptr_t expected = 0;
    if (!word_.compare_exchange_strong(expected, -1, std::memory_order_acquire)) {
      raise(PyExc_RuntimeError, "Already borrowed");
    }
  }
  void release_exclusive() noexcept { word_.store(0, std::memory_order_release); }

  // Takes a shared use or raises RuntimeError "Already mutably borrowed".
  void acquire_shared() {
    intptr_t current = word_.load(std::memory_order_relaxed);
    do {
      if (current < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
    } while (!word_.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                          std::memory_order_relaxed));
  }
  void release_shared() noexcept { word_.fetch_sub(1, std::memory_order_release); }

 private:
  std::atomic<intptr_t> word_{0};
};

// Holds the exclusive use for a scope.
class ExclusiveUse {
 public:
  explicit ExclusiveUse(BorrowFlag& flag) : flag_(flag) { flag_.acquire_exclusive(); }
  ~ExclusiveUse() { flag_.release_exclusive(); }
  ExclusiveUse(const ExclusiveUse&) = delete;
  ExclusiveUse& operator=(const ExclusiveUse&) = delete;

 private:
  BorrowFlag& flag_;
};

// Holds a shared use for a scope.
class SharedUse {
 public:
  explicit SharedUse(BorrowFlag& flag) : flag_(flag) { flag_.acquire_shared(); }
  ~SharedUse() { flag_.release_shared(); }
  SharedUse(const SharedUse&) = delete;
  SharedUse& operator=(const SharedUse&) = delete;

 private:
  BorrowFlag& flag_;
};

}  // namespace lacuna::py
