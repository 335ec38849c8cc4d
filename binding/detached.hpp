// Letting the interpreter lock go for native work that touches no Python object.
#pragma once

#include "binding/ref.hpp"

namespace lacuna::py {

// Detaches the calling thread's state, so that other Python threads run, for the guard's
// lifetime; reattaches it on every way out, exceptions included.
class Detached {
 public:
  Detached() : state_(PyEval_SaveThread()) {}
  ~Detached() { PyEval_RestoreThread(state_); }
  Detached(const Detached&) = delete;
  Detached& operator=(const Detached&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace lacuna::py
