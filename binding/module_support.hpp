// What both modules' execution steps share: class objects created once per process, and
// adding a class to a module together with its name in __all__.
#pragma once

#include "binding/ref.hpp"

namespace lacuna::py {

// A class object created from its spec on first use and kept for the life of the process.
// Concurrent first uses wait (with their thread state detached) for the one that creates it.
class TypeOnce {
 public:
  explicit TypeOnce(PyType_Spec* spec) : spec_(spec) {}
  // The class object (borrowed); throws PyErrSet if creating it failed.
  PyObject* get();

 private:
  PyType_Spec* spec_;
  PyMutex lock_ = {};
  PyObject* type_ = nullptr;
};

// Appends `name` to the module's __all__ (made if missing) and sets the attribute.
void add_class(PyObject* module, const char* name, PyObject* type);

// Frees an instance of a heap type after its native state was destroyed.
inline void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

}  // namespace lacuna::py
