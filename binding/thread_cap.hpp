// The process's one cap on the worker pool's threads. The extension file is loaded once under
// each of its module names, each copy with statics of its own, while the pool (oneTBB's) is one
// per process: so the first module to run makes the cap, applies LACUNA_NUM_THREADS, and leaves
// it in the interpreter's dictionary, where the other copies find it.
#pragma once

#include "core/parallel.hpp"

namespace lacuna::py {

// The process's cap, made on first use (each module's execution step uses it first). A value of
// LACUNA_NUM_THREADS that is not a whole number >= 1 is left out with a RuntimeWarning; throws
// PyErrSet if that warning is turned into an error or the interpreter's dictionary fails.
parallel::ThreadCap& thread_cap();

}  // namespace lacuna::py
