// What CPython 3.12's C API lacks of the 3.13 API that the modules use, supplied on 3.12 only;
// on 3.13 and newer this header adds nothing. Included by binding/ref.hpp right after Python.h,
// so every file that sees the C API sees these too.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x030D0000

#include <mutex>

// PyMutex: a lock that may be taken with the thread state attached. Like 3.13's, a thread that
// has to wait for it lets the interpreter lock go while it waits, so that the holder (which may
// need the interpreter lock to finish) can go on; an uncontended lock never releases it.
struct PyMutex {
  std::mutex native;
};

static inline void PyMutex_Lock(PyMutex* m) {
  if (m->native.try_lock()) return;
  // A thread state is current exactly while this thread holds the interpreter lock.
  if (_PyThreadState_UncheckedGet() == nullptr) {
    m->native.lock();
    return;
  }
  Py_BEGIN_ALLOW_THREADS
  m->native.lock();
  Py_END_ALLOW_THREADS
}

static inline void PyMutex_Unlock(PyMutex* m) { m->native.unlock(); }

// PyDict_GetItemStringRef: 1 with a new reference in *result when the key is there, 0 with null
// when it is not, -1 with null and an exception set on error.
static inline int PyDict_GetItemStringRef(PyObject* dict, const char* key, PyObject** result) {
  PyObject* text = PyUnicode_FromString(key);
  if (text == nullptr) {
    *result = nullptr;
    return -1;
  }
  PyObject* item = PyDict_GetItemWithError(dict, text);
  Py_DECREF(text);
  if (item != nullptr) {
    *result = Py_NewRef(item);
    return 1;
  }
  *result = nullptr;
  return PyErr_Occurred() ? -1 : 0;
}

// The Py_mod_gil slot: 3.12 knows no such slot (it has no free-threaded build, so every module
// there runs under the interpreter lock) and refuses a module that names an unknown one. An
// execution slot that does nothing takes its place, so that the modules' slot tables read the
// same on every version.
static inline int lacuna_compat_no_gil_slot(PyObject*) { return 0; }
#define Py_mod_gil Py_mod_exec
#define Py_MOD_GIL_NOT_USED reinterpret_cast<void*>(lacuna_compat_no_gil_slot)

#endif
