// Module lacuna_kit._native: the private native entry of lacuna_kit, provided by the same
// extension file as lacuna and dataport, so that all three share one PanicException class.
#include <chrono>

#include "binding/errors.hpp"
#include "binding/in_flight.hpp"
#include "binding/numpy_api.hpp"
#include "binding/thread_cap.hpp"
#include "core/parallel.hpp"
#include "kit/calls.hpp"
#include "kit/logistic_calls.hpp"
#include "kit/pattern_calls.hpp"
#include "kit/plan_calls.hpp"
#include "kit/results.hpp"
#include "kit/thread_calls.hpp"

namespace {

int kit_exec(PyObject* module) {
  return lacuna::py::entry_status([&] {
    lacuna::py::import_numpy();
    lacuna::py::thread_cap();  // applies LACUNA_NUM_THREADS on the process's first import
    PyObject* panic = lacuna::py::panic_exception_type();
    if (panic == nullptr) throw lacuna::py::PyErrSet{};
    lacuna::py::check_status(PyObject_SetAttrString(module, "PanicException", panic));
    lacuna::py::check_status(PyModule_AddFunctions(module, lacuna::kit::amputate_methods()));
    lacuna::py::check_status(PyModule_AddFunctions(module, lacuna::kit::plan_methods()));
    lacuna::py::check_status(PyModule_AddFunctions(module, lacuna::kit::logistic_methods()));
    lacuna::py::check_status(PyModule_AddFunctions(module, lacuna::kit::pattern_methods()));
    lacuna::py::check_status(PyModule_AddFunctions(module, lacuna::kit::thread_methods()));
    lacuna::py::check_status(lacuna::kit::add_result_types(module));
    lacuna::py::stop_calls_at_exit();
    // The pool's threads and their thread-local blocks now, while memory is plentiful, rather
    // than in a first call that may have taken nearly all there is.
    lacuna::parallel::start_workers(std::chrono::milliseconds(500));
  });
}

PyModuleDef_Slot kit_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(kit_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef kit_module = {
    PyModuleDef_HEAD_INIT, "lacuna_kit._native", "The private native entry of lacuna_kit.", 0, nullptr,
    kit_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__native() { return PyModuleDef_Init(&kit_module); }
