// How the functions of lacuna_kit._native are declared and bound, all in one way: a Signature
// (name, parameter names, how many of them are required, docstring), a body that reads its bound
// arguments by name, and method<kSignature, kBody>() for the method table. The body runs inside
// the boundary funnel (binding/errors.hpp), so its exceptions become Python's.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "binding/args.hpp"
#include "binding/errors.hpp"
#include "binding/ref.hpp"

namespace lacuna::kit {

// A function's name, parameters (the first `required` of them required) and docstring.
template <size_t N>
struct Signature {
  const char* name;
  std::array<std::string_view, N> names;
  size_t required;
  const char* doc;
};

// The arguments of one call, by parameter name: null where a parameter was not given. A name that
// the signature lacks is an internal fault.
class Args {
 public:
  explicit Args(const py::BoundArgs& bound) : bound_(bound) {}
  PyObject* operator[](std::string_view name) const { return bound_.value(name); }
  // Whether the parameter was given a value other than None.
  bool given(std::string_view name) const {
    PyObject* value = bound_.value(name);
    return value != nullptr && value != Py_None;
  }

 private:
  const py::BoundArgs& bound_;
};

using Body = PyObject* (*)(const Args&);

template <const auto& kSignature, Body kBody>
PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::entry([&] {
    const py::CallDescriptor descriptor{"_native", kSignature.name, kSignature.names, kSignature.required};
    const py::BoundArgs bound = py::bind(descriptor, args, nargs, kwnames);
    return kBody(Args(bound));
  });
}

template <const auto& kSignature, Body kBody>
PyMethodDef method() {
  return {kSignature.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call<kSignature, kBody>)),
          METH_FASTCALL | METH_KEYWORDS, kSignature.doc};
}

}  // namespace lacuna::kit
