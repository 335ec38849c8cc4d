// Module dataport: its definition and the registration of Encoder.
#include "binding/errors.hpp"
#include "binding/module_support.hpp"
#include "binding/numpy_api.hpp"
#include "binding/thread_cap.hpp"
#include "dataport/src/lib/encoder.hpp"

namespace {

// Import happens in two phases: PyInit_dataport only hands back the static definition, and the
// interpreter then runs this exec slot on the new module, where NumPy's API is loaded before
// Encoder is added.
int dataport_exec(PyObject* module) {
  return lacuna::py::entry_status([&] {
    lacuna::py::import_numpy();
    lacuna::py::thread_cap();  // applies LACUNA_NUM_THREADS on the process's first import
    lacuna::py::add_class(module, "Encoder", lacuna::encoder_class());
  });
}

// The zeroed entry ends the list, so a new slot goes before it.
PyModuleDef_Slot dataport_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(dataport_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef dataport_module = {
    PyModuleDef_HEAD_INIT, "dataport", "A Python module implemented natively in C++.", 0, nullptr,
    dataport_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_dataport() { return PyModuleDef_Init(&dataport_module); }
