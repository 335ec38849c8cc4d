// The native calls that run with the thread state detached, counted so that the interpreter's end
// can settle them first. A daemon thread that takes the interpreter lock back once the interpreter
// has begun to finalize never returns: CPython 3.12 and 3.13 end it with pthread_exit, whose
// forced unwind cannot pass the noexcept frames of a native call (the process aborts). So an
// exit callback, run while the interpreter is still whole, stops every call of its interpreter
// that is in flight and lets the lock go until each has either taken it back and left, or, its
// work ended after the end began, parked its thread for good without taking it back: the quiet
// end that CPython gives its own daemon threads. Calls that begin after that keep the lock.
#pragma once

#include <cstdint>

#include "binding/ref.hpp"
#include "core/cancel.hpp"

namespace lacuna::py {

// One call, registered for its lifetime. Made and destroyed with the thread state attached.
class InFlight {
 public:
  InFlight();
  ~InFlight();
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // False once the interpreter's end has begun: the call must then keep its thread state.
  bool may_detach() const { return registered_; }

  // Called with the thread state detached. The token of the call's work, which the interpreter's
  // end stops (at once if it has already begun), is `token` until work_ended().
  void watch(cancel::Token* token);

  // Called with the thread state detached, as the work ends and before the lock is taken back.
  // Once the interpreter's end has begun, it does not return: the thread waits for ever.
  void work_ended();

 private:
  friend struct InFlightRegistry;
  int64_t interpreter_;
  bool registered_ = false;
  bool parked_ = false;
  cancel::Token* token_ = nullptr;
};

// Registers the exit callback of the calling interpreter with its atexit module.
void stop_calls_at_exit();

}  // namespace lacuna::py
