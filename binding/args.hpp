// Argument binding from a per-callable descriptor, and the conversions of bound values into
// native values. A conversion failure keeps the interpreter's exception and gains the note
// "while processing '{parameter}'".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/ref.hpp"

namespace lacuna::py {

// The parameters of one callable. No callable here has keyword-only or positional-only
// parameters, nor takes extra positional or keyword arguments.
struct CallDescriptor {
  std::string_view class_name;
  std::string_view function_name;
  std::span<const std::string_view> parameters;
  size_t required;  // the first `required` parameters must be given
};

// The values bound to a descriptor's parameters, borrowed; null where a parameter was not given.
class BoundArgs {
 public:
  explicit BoundArgs(const CallDescriptor& d) : descriptor_(&d), values_(d.parameters.size(), nullptr) {}
  // The value of the parameter at this position, for the binding itself.
  PyObject* operator[](size_t i) const { return values_[i]; }
  PyObject*& slot(size_t i) { return values_[i]; }
  // The value of the parameter with this name. A name that the descriptor does not have is an
  // internal fault.
  PyObject* value(std::string_view name) const;

 private:
  const CallDescriptor* descriptor_;
  std::vector<PyObject*> values_;
};

// Binds a call made with a tuple and a dict (construction and call slots).
BoundArgs bind(const CallDescriptor& d, PyObject* args, PyObject* kwargs);
// Binds a fast call with keyword names (methods).
BoundArgs bind(const CallDescriptor& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Value kinds. Each throws PyErrSet with the interpreter's exception (or the cast TypeError).
double to_double(PyObject* obj);
uint64_t to_u64(PyObject* obj);
std::string to_text(PyObject* obj);
std::pair<double, double> to_float_pair(PyObject* obj);
// A view of the bytes of a bytes object; valid while obj lives.
std::string_view to_bytes(PyObject* obj);

// The __qualname__ of the object's type, or "<failed to extract type name>".
std::string qualified_type_name(PyObject* obj);

// Raises the cast TypeError "'T' object is not an instance of 'U'".
[[noreturn]] void raise_cast_error(PyObject* obj, PyTypeObject* target);

// Adds the note "while processing '{parameter}'" to the Python error that is set.
void add_processing_note(std::string_view parameter);

// Runs one conversion; a failure gains the note "while processing '{parameter}'".
template <class Convert>
auto convert(std::string_view parameter, Convert&& conversion) -> decltype(conversion()) {
  try {
    return conversion();
  } catch (const PyErrSet&) {
    add_processing_note(parameter);
    throw;
  }
}

// Converts an optional parameter: absent (not given or None) gives nullopt.
template <class T, class Convert>
std::optional<T> convert_optional(PyObject* value, std::string_view parameter, Convert&& conversion) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  return convert(parameter, [&] { return conversion(value); });
}

// The same for the bound value of the parameter with that name.
template <class T, class Convert>
std::optional<T> convert_optional(const BoundArgs& bound, std::string_view parameter, Convert&& conversion) {
  return convert_optional<T>(bound.value(parameter), parameter, conversion);
}

}  // namespace lacuna::py
