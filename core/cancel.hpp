// Stopping long native work before it ends. A Token carries a stop flag and, optionally, a hook
// that asks the world outside whether to stop (the Python face checks for signals there). The
// work polls at chunk boundaries: poll() throws Stopped once the flag is set, and on the thread
// that started the work, at most once per period, calls the hook first. Work started without a
// token (every call of the lacuna and dataport modules) polls nothing but a thread-local pointer.
//
// The token reaches the work through a thread-local slot rather than through parameters, so the
// generators keep the signatures that every face shares. The pool's loops (core/parallel.hpp)
// carry it into their tasks: workers see the flag; only the starting thread calls the hook, and
// only while no other work's task lies between its frames and the work's start (a thread that
// waits in a pool loop may run tasks of another call, whose owner could be waiting for it).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>

namespace lacuna::cancel {

// Thrown by poll() once the work is to stop. The pool rethrows a task's first exception on the
// calling thread and starts no further task of the loop, so it unwinds the whole work; the work
// holds its state in owning objects, so nothing leaks, and the caller discards what it made.
class Stopped : public std::exception {
 public:
  const char* what() const noexcept override { return "the work was stopped"; }
};

class Token {
 public:
  // Returns true when the work is to stop. Called on the starting thread only, never inside
  // another call's task, and may take its time: the workers go on meanwhile.
  using Hook = bool (*)(void* context);

  static constexpr std::chrono::milliseconds kPeriod{50};

  Token() = default;
  Token(Hook hook, void* context, std::chrono::steady_clock::duration period = kPeriod)
      : hook_(hook), context_(context), period_(period), due_(std::chrono::steady_clock::now() + period) {}
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  void stop() noexcept { stopped_.store(true, std::memory_order_relaxed); }
  bool stopped() const noexcept { return stopped_.load(std::memory_order_relaxed); }

  // Throws Stopped when the flag is set; else, when `may_call_hook` and a period has passed since
  // the last call (or the start), calls the hook, and on true sets the flag and throws.
  void poll(bool may_call_hook) {
    if (stopped()) throw Stopped();
    if (!may_call_hook || hook_ == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < due_) return;
    if (hook_(context_)) {
      stop();
      throw Stopped();
    }
    // The period counts from the end of the hook, which may have waited for a lock.
    due_ = std::chrono::steady_clock::now() + period_;
  }

 private:
  std::atomic<bool> stopped_{false};
  Hook hook_ = nullptr;
  void* context_ = nullptr;
  std::chrono::steady_clock::duration period_{kPeriod};
  std::chrono::steady_clock::time_point due_{};  // read and written by the starting thread only
};

// The work running on this thread: its token (none: nothing to poll) and whether this thread
// started it with no other work's task in between.
struct Current {
  Token* token = nullptr;
  bool owner = false;
};
inline thread_local Current current{};

// Polls the current work's token, if any.
inline void poll() {
  const Current here = current;
  if (here.token != nullptr) here.token->poll(here.owner);
}

// Installs a token on the thread that starts the work, for the scope's lifetime.
class Scope {
 public:
  explicit Scope(Token& token) : saved_(current) { current = {&token, true}; }
  ~Scope() { current = saved_; }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Current saved_;
};

// Installs, inside a pool task, the token of the loop that spawned it (which may be none). The
// thread keeps the right to call the hook only if the task belongs to the work it already runs
// as owner.
class Carried {
 public:
  explicit Carried(Token* token) : saved_(current) {
    current = {token, token != nullptr && saved_.owner && saved_.token == token};
  }
  ~Carried() { current = saved_; }
  Carried(const Carried&) = delete;
  Carried& operator=(const Carried&) = delete;

 private:
  Current saved_;
};

// For loops of many short steps: polls once every kSteps steps, so the clock and the thread-local
// slot are read rarely.
class Pacer {
 public:
  static constexpr uint32_t kSteps = 1024;
  void step() {
    if (--left_ == 0) {
      left_ = kSteps;
      poll();
    }
  }

 private:
  uint32_t left_ = kSteps;
};

}  // namespace lacuna::cancel
