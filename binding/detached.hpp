// Letting the interpreter lock go for native work that touches no Python object, and answering
// signals meanwhile, as long native work should: the work polls a cancellation token
// (core/cancel.hpp) whose hook re-takes the lock for a moment to run the signal handlers.
#pragma once

#include <utility>

#include "binding/in_flight.hpp"
#include "binding/ref.hpp"
#include "core/cancel.hpp"
#include "core/fault.hpp"

namespace lacuna::py {

// Detaches the calling thread's state, so that other Python threads run, for the guard's
// lifetime; reattaches it on every way out, exceptions included.
class Detached {
 public:
  Detached() : state_(PyEval_SaveThread()) {}
  ~Detached() { PyEval_RestoreThread(state_); }
  Detached(const Detached&) = delete;
  Detached& operator=(const Detached&) = delete;

  // Runs f with the thread state attached again, then detaches it; for brief checks only, since
  // taking the lock back waits for whichever thread holds it. f must not throw.
  template <class F>
  auto attached(F&& f) noexcept {
    PyEval_RestoreThread(state_);
    auto result = f();
    state_ = PyEval_SaveThread();
    return result;
  }

 private:
  PyThreadState* state_;
};

// Whether Python runs signal handlers on this thread: the main thread of the main interpreter.
// Elsewhere a check would only take the lock from the threads that run Python meanwhile.
inline bool handles_signals() {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) return false;
  Ref threading = Ref::steal(PyImport_ImportModule("threading"));
  Ref main = threading ? Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : Ref();
  Ref ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
  unsigned long value = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
  if (PyErr_Occurred() != nullptr) {
    // Not known (the interpreter shutting down): checking does no harm.
    PyErr_Clear();
    return true;
  }
  return value == PyThread_get_thread_ident();
}

// Runs `work` (no Python object touched) with the thread state detached and returns its result;
// about every 50 ms of work the calling thread takes the lock back to run the pending signal
// handlers. When one raises (Ctrl-C: KeyboardInterrupt), the work is told to stop, unwinds, and
// this throws PyErrSet with that exception set, the lock held again. Signal handlers run on the
// main thread only: work started on another thread runs to its end, unless the interpreter's
// end stops it, and then this never returns (binding/in_flight.hpp). Once that end has begun,
// the work runs with the thread state attached.
template <class Work>
auto interruptible(Work&& work) {
  struct Watch {
    Detached detached;
    static bool signalled(void* self) {
      return static_cast<Watch*>(self)->detached.attached([] { return PyErr_CheckSignals() != 0; });
    }
  };
  // Counted before anything here may let the lock go (finding the main thread runs Python code),
  // so that the interpreter's end cannot begin unseen in between.
  InFlight call;
  if (!call.may_detach()) return std::forward<Work>(work)();
  const bool watched = handles_signals();
  try {
    Watch watch;
    cancel::Token token(watched ? &Watch::signalled : nullptr, &watch);
    cancel::Scope scope(token);
    call.watch(&token);
    // Runs on every way out of the work, before the guard takes the lock back.
    struct Ending {
      InFlight& call;
      ~Ending() { call.work_ended(); }
    } ending{call};
    cancel::poll();  // stopped before it began
    return std::forward<Work>(work)();
  } catch (const cancel::Stopped&) {
    // The guard has re-taken the lock; a stop comes only from a handler that raised.
    if (PyErr_Occurred() == nullptr) fault("native work stopped without a Python exception set");
    throw PyErrSet{};
  }
}

}  // namespace lacuna::py
