#include "kit/thread_calls.hpp"

#include "binding/errors.hpp"
#include "binding/thread_cap.hpp"
#include "core/parallel.hpp"
#include "kit/convert.hpp"
#include "kit/entry.hpp"

namespace lacuna::kit {
namespace {

constexpr Signature<0> kThreadLimit{"thread_limit", {}, 0,
    "thread_limit()\n--\n\n"
    "The threads that the worker pool's loops may use now, the calling one included."};

PyObject* thread_limit(const Args&) { return PyLong_FromUnsignedLongLong(parallel::thread_limit()); }

constexpr Signature<0> kThreadCap{"thread_cap", {}, 0,
    "thread_cap()\n--\n\n"
    "The cap held on the worker pool's threads (0: none)."};

PyObject* thread_cap(const Args&) { return PyLong_FromUnsignedLongLong(py::thread_cap().get()); }

constexpr Signature<1> kSetThreadCap{"set_thread_cap", {"n"}, 1,
    "set_thread_cap(n)\n--\n\n"
    "Caps the worker pool at n threads (n >= 1), or lifts the cap (n = 0)."};

PyObject* set_thread_cap(const Args& args) {
  py::thread_cap().set(read_u64(args["n"], "n"));
  Py_RETURN_NONE;
}

PyMethodDef kThreadMethods[] = {
    method<kThreadLimit, thread_limit>(), method<kThreadCap, thread_cap>(),
    method<kSetThreadCap, set_thread_cap>(), {nullptr, nullptr, 0, nullptr}};

}  // namespace

PyMethodDef* thread_methods() { return kThreadMethods; }

}  // namespace lacuna::kit

// What threadpoolctl's controller (lacuna_kit/_threads.py) calls through ctypes, which lets the
// interpreter lock go during the call: so these touch no Python object. The module's execution
// step has found the process's cap before any such call can come.
extern "C" [[gnu::visibility("default")]] int lacuna_get_num_threads() {
  return static_cast<int>(lacuna::parallel::thread_limit());
}

extern "C" [[gnu::visibility("default")]] void lacuna_set_num_threads(int n) {
  lacuna::py::thread_cap().set(n > 0 ? static_cast<uint64_t>(n) : 0);
}
