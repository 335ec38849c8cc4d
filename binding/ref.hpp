// Owning handle for Python object references, and the tag exception that says "a Python error
// is already set". Rules of use: borrowed arguments stay plain PyObject*; every new reference
// goes into a Ref at once (Ref::steal, Ref::check or Ref::expect), so that every path releases it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding/python_compat.hpp"

#include <source_location>
#include <utility>

namespace lacuna::py {

// Thrown after a C-API call failed and left its exception set; the boundary passes it on.
struct PyErrSet {};

// Owns one strong reference, or none. Move only.
class Ref {
 public:
  Ref() noexcept = default;
  // Takes over a new reference (which may be null).
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  // Adds a reference to a borrowed pointer.
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }
  // Takes over a new reference returned by a C-API call; null means the call failed.
  static Ref check(PyObject* p) {
    if (p == nullptr) throw PyErrSet{};
    return Ref(p);
  }
  // Takes over a new reference returned by a C-API call that has no error path of its own: null
  // is an internal fault "unexpected failure of a Python call: {the error}", reported at `where`
  // (a PanicException raised by Python code goes on as it is). Tables that users pass can make
  // such calls fail, so this raises in every build; it never asserts. Defined in errors.cpp.
  static Ref expect(PyObject* p, std::source_location where = std::source_location::current());

  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(p_);
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Hands the reference over to the caller.
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// Throws PyErrSet when a C-API call that returns a status reported failure.
inline void check_status(int status) {
  if (status < 0) throw PyErrSet{};
}

}  // namespace lacuna::py
