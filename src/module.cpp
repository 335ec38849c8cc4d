// Module lacuna: its definition and the registration of MNAR and MAR.
#include "binding/errors.hpp"
#include "binding/module_support.hpp"
#include "binding/numpy_api.hpp"
#include "binding/thread_cap.hpp"
#include "src/generator_type.hpp"

namespace {

int lacuna_exec(PyObject* module) {
  return lacuna::py::entry_status([&] {
    lacuna::py::import_numpy();
    lacuna::py::thread_cap();  // applies LACUNA_NUM_THREADS on the process's first import
    lacuna::py::add_class(module, "MNAR", lacuna::mnar_class());
    lacuna::py::add_class(module, "MAR", lacuna::mar_class());
  });
}

PyModuleDef_Slot lacuna_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(lacuna_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef lacuna_module = {
    PyModuleDef_HEAD_INIT, "lacuna", "", 0, nullptr, lacuna_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_lacuna() { return PyModuleDef_Init(&lacuna_module); }
