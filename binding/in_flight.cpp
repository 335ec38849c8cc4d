// The registry of calls in flight and the exit callback that stops them (binding/in_flight.hpp).
#include "binding/in_flight.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "binding/errors.hpp"

namespace lacuna::py {

// Every registered call of every interpreter, and the interpreters whose end has begun (by id,
// which no later interpreter reuses). The mutex is taken with or without the interpreter lock,
// but never held while waiting for that lock, so the two cannot deadlock.
struct InFlightRegistry {
  std::mutex lock;
  std::condition_variable settled;  // a call left or parked
  std::vector<InFlight*> calls;
  std::vector<int64_t> ending;

  bool is_ending(int64_t interpreter) const {
    return std::find(ending.begin(), ending.end(), interpreter) != ending.end();
  }
  bool has_unsettled_calls_of(int64_t interpreter) const {
    return std::any_of(calls.begin(), calls.end(),
                       [&](const InFlight* c) { return c->interpreter_ == interpreter && !c->parked_; });
  }
  void stop_calls_of(int64_t interpreter) {
    for (InFlight* call : calls) {
      if (call->interpreter_ == interpreter && call->token_ != nullptr) call->token_->stop();
    }
  }
};

namespace {

InFlightRegistry* the_registry = nullptr;

// A forked child has none of its parent's other threads, so none of their calls: it starts with
// an empty registry (the parent's may even be locked by a thread that is gone). The old one is
// left allocated, as every registry is: daemon threads may still use it while the process exits.
void start_afresh_in_child() { the_registry = new InFlightRegistry; }

InFlightRegistry& registry() {
  static std::once_flag made;
  std::call_once(made, [] {
    the_registry = new InFlightRegistry;
    pthread_atfork(nullptr, nullptr, start_afresh_in_child);
  });
  return *the_registry;
}

int64_t current_interpreter() { return PyInterpreterState_GetID(PyInterpreterState_Get()); }

// The exit callback: under the interpreter lock, marks the interpreter as ending and stops its
// calls in flight; then lets the lock go until every one of them has taken it back and left, or
// parked. Python runs atexit callbacks before it marks itself finalizing, so the calls that take
// the lock back find a whole interpreter; and no native work runs on while the process exits.
PyObject* stop_calls(PyObject*, PyObject*) {
  return entry([] {
    const int64_t interpreter = current_interpreter();
    InFlightRegistry& r = registry();
    {
      std::lock_guard hold(r.lock);
      r.ending.push_back(interpreter);
      r.stop_calls_of(interpreter);
    }
    PyThreadState* state = PyEval_SaveThread();
    {
      std::unique_lock hold(r.lock);
      // Timed waits, not wait(): libstdc++ 12 versions wait() anew (GLIBCXX_3.4.30), which would
      // raise the wheels' manylinux tag; a notify still ends each wait at once.
      while (r.has_unsettled_calls_of(interpreter)) r.settled.wait_for(hold, std::chrono::milliseconds(50));
    }
    PyEval_RestoreThread(state);
    return Py_NewRef(Py_None);
  });
}

PyMethodDef stop_calls_def = {"_stop_native_calls", stop_calls, METH_NOARGS,
                              "Stops the native calls in flight as the interpreter ends."};

}  // namespace

InFlight::InFlight() : interpreter_(current_interpreter()) {
  InFlightRegistry& r = registry();
  std::lock_guard hold(r.lock);
  if (r.is_ending(interpreter_)) return;
  r.calls.push_back(this);
  registered_ = true;
}

InFlight::~InFlight() {
  if (!registered_) return;
  InFlightRegistry& r = registry();
  {
    std::lock_guard hold(r.lock);
    r.calls.erase(std::find(r.calls.begin(), r.calls.end(), this));
  }
  r.settled.notify_all();
}

void InFlight::watch(cancel::Token* token) {
  if (!registered_) return;
  InFlightRegistry& r = registry();
  std::lock_guard hold(r.lock);
  token_ = token;
  if (token != nullptr && r.is_ending(interpreter_)) token->stop();
}

void InFlight::work_ended() {
  if (!registered_) return;
  InFlightRegistry& r = registry();
  {
    std::lock_guard hold(r.lock);
    token_ = nullptr;
    if (!r.is_ending(interpreter_)) return;  // the exit callback waits until this call has left
    parked_ = true;
  }
  r.settled.notify_all();
  // Taking the lock back could end the thread in a way its frames cannot unwind; its objects
  // stay as they are, to go with the process.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

void stop_calls_at_exit() {
  Ref atexit = Ref::check(PyImport_ImportModule("atexit"));
  Ref callback = Ref::check(PyCFunction_New(&stop_calls_def, nullptr));
  Ref done = Ref::check(PyObject_CallMethod(atexit.get(), "register", "O", callback.get()));
}

}  // namespace lacuna::py
