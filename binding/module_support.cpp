// Class creation and registration in a module.
#include "binding/module_support.hpp"

#include "binding/args.hpp"
#include "binding/errors.hpp"

namespace lacuna::py {

PyObject* TypeOnce::get() {
  PyMutex_Lock(&lock_);
  // A failed creation leaves type_ null, so the next call tries again.
  if (type_ == nullptr) type_ = PyType_FromSpec(spec_);
  PyObject* type = type_;
  PyMutex_Unlock(&lock_);
  // Thrown only after the unlock, because an exception before it would leave the lock held.
  if (type == nullptr) throw PyErrSet{};
  return type;
}

void add_class(PyObject* module, const char* name, PyObject* type) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing __all__ is made anew; another lookup error goes on to the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrSet{};
    PyErr_Clear();
    all = Ref::check(PyList_New(0));
    // The module holds this same list, so the append below shows in its __all__.
    check_status(PyObject_SetAttrString(module, "__all__", all.get()));
  }
  if (!PyList_Check(all.get())) raise_cast_error(all.get(), &PyList_Type);
  Ref text = Ref::check(PyUnicode_FromString(name));
  if (PyList_Append(all.get(), text.get()) < 0) {
    fault_from_python("could not append __name__ to __all__");
  }
  check_status(PyObject_SetAttrString(module, name, type));
}

}  // namespace lacuna::py
