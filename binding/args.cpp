// Binding and conversion of call arguments, with the interpreter's own messages where a
// Python conversion is used and the library's messages for binding failures.
#include "binding/args.hpp"

#include "binding/errors.hpp"

namespace lacuna::py {
namespace {

// Matches a call's arguments to the parameters of a CallDescriptor and turns single bound objects
// into native values. Both bind overloads take the same path: the positional count is checked,
// positionals fill the slots from the left, keywords are matched by name, and last the required
// parameters are checked. The slots hold borrowed pointers, so the caller's arguments must outlive
// the BoundArgs. Bad input sets a Python error and throws PyErrSet; asking BoundArgs::value for an
// unknown name is an internal fault instead.
std::string full_name(const CallDescriptor& d) {
  std::string out(d.class_name);
  out += '.';
  out += d.function_name;
  out += "()";
  return out;
}

[[noreturn]] void type_error(const std::string& message) { raise(PyExc_TypeError, message); }

// Must run before any slot is filled: there is one slot per parameter, so a larger count would
// write past the end of the vector.
void check_positional_count(const CallDescriptor& d, size_t given) {
  size_t count = d.parameters.size();
  if (given <= count) return;
  std::string verb = given == 1 ? "was" : "were";
  std::string message = full_name(d) + " takes ";
  // With 1 required of 3 and 4 given, the text reads "takes from 1 to 3 positional arguments but 4
  // were given"; with no optional parameters it names a single number.
  if (d.required == count) {
    message += std::to_string(count);
  } else {
    message += "from " + std::to_string(d.required) + " to " + std::to_string(count);
  }
  message += " positional arguments but " + std::to_string(given) + " " + verb + " given";
  type_error(message);
}

void bind_keyword(const CallDescriptor& d, BoundArgs& bound, PyObject* name, PyObject* value) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
  if (utf8 == nullptr) {
    // A str that has no UTF-8 form, such as one with a lone surrogate, also gets here with an
    // encoding error set, which the TypeError replaces.
    PyErr_Clear();
    type_error(full_name(d) + " keywords must be strings");
  }
  std::string_view text(utf8, static_cast<size_t>(size));
  for (size_t i = 0; i < d.parameters.size(); ++i) {
    if (d.parameters[i] != text) continue;
    // A filled slot means that a positional argument or an earlier keyword already gave this
    // parameter.
    if (bound[i] != nullptr) {
      type_error(full_name(d) + " got multiple values for argument '" + std::string(text) + "'");
    }
    bound.slot(i) = value;
    return;
  }
  type_error(full_name(d) + " got an unexpected keyword argument '" + std::string(text) + "'");
}

// Only a null slot counts as missing; an explicit None passes.
void check_required(const CallDescriptor& d, const BoundArgs& bound) {
  std::vector<std::string_view> missing;
  for (size_t i = 0; i < d.required; ++i) {
    if (bound[i] == nullptr) missing.push_back(d.parameters[i]);
  }
  if (missing.empty()) return;
  std::string list;
  for (size_t i = 0; i < missing.size(); ++i) {
    // Two names give "'a' and 'b'"; three give "'a', 'b', and 'c'".
    if (i > 0) list += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
    list += "'" + std::string(missing[i]) + "'";
  }
  type_error(full_name(d) + " missing " + std::to_string(missing.size()) + " required positional " +
             (missing.size() == 1 ? "argument" : "arguments") + ": " + list);
}

}  // namespace

// Serves error messages, so a failed lookup yields the placeholder and leaves no Python error set.
std::string qualified_type_name(PyObject* obj) {
  Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(obj)));
  if (name) {
    const char* utf8 = PyUnicode_AsUTF8(name.get());
    if (utf8) return utf8;
  }
  PyErr_Clear();
  return "<failed to extract type name>";
}

BoundArgs bind(const CallDescriptor& d, PyObject* args, PyObject* kwargs) {
  size_t given = args ? static_cast<size_t>(PyTuple_GET_SIZE(args)) : 0;
  check_positional_count(d, given);
  BoundArgs bound(d);
  for (size_t i = 0; i < given; ++i) bound.slot(i) = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
  if (kwargs) {
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &name, &value)) bind_keyword(d, bound, name, value);
  }
  check_required(d, bound);
  return bound;
}

BoundArgs bind(const CallDescriptor& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The caller may set a flag bit in nargs; PyVectorcall_NARGS masks it off to leave the true
  // count.
  size_t given = static_cast<size_t>(PyVectorcall_NARGS(nargs));
  check_positional_count(d, given);
  BoundArgs bound(d);
  for (size_t i = 0; i < given; ++i) bound.slot(i) = args[i];
  if (kwnames) {
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
      // Keyword values follow the positionals in the same array: with 2 positionals, the first
      // keyword's value is args[2].
      bind_keyword(d, bound, PyTuple_GET_ITEM(kwnames, k), args[given + static_cast<size_t>(k)]);
    }
  }
  check_required(d, bound);
  return bound;
}

// Returns null for a known parameter that was not given.
PyObject* BoundArgs::value(std::string_view name) const {
  for (size_t i = 0; i < descriptor_->parameters.size(); ++i) {
    if (descriptor_->parameters[i] == name) return values_[i];
  }
  fault(full_name(*descriptor_) + " has no parameter '" + std::string(name) + "'");
}

// The exception is taken out first because add_note must not be called with an error set; putting
// it back hands over the reference, so nothing is released here.
void add_processing_note(std::string_view parameter) {
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr) return;
  std::string note = "while processing '" + std::string(parameter) + "'";
  Ref result = Ref::steal(PyObject_CallMethod(exc, "add_note", "s", note.c_str()));
  if (!result) PyErr_Clear();  // the exception is raised without the note
  PyErr_SetRaisedException(exc);
}

void raise_cast_error(PyObject* obj, PyTypeObject* target) {
  Ref target_name = Ref::check(PyType_GetQualName(target));
  const char* target_text = PyUnicode_AsUTF8(target_name.get());
  if (target_text == nullptr) throw PyErrSet{};
  std::string message = obj == Py_None ? std::string("'None' is not an instance of '")
                                       : "'" + qualified_type_name(obj) + "' object is not an instance of '";
  message += target_text;
  message += "'";
  type_error(message);
}

double to_double(PyObject* obj) {
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  double value = PyFloat_AsDouble(obj);
  // -1.0 is also a valid result, so only a set error tells failure apart.
  if (value == -1.0 && PyErr_Occurred()) throw PyErrSet{};
  return value;
}

uint64_t to_u64(PyObject* obj) {
  // Declared outside the branch so that the converted integer lives until its value is read.
  Ref index;
  if (!PyLong_Check(obj)) {
    // Accepts objects with __index__; a float raises TypeError instead of being truncated.
    index = Ref::check(PyNumber_Index(obj));
    obj = index.get();
  }
  // Negative values and those above 2^64 - 1 raise OverflowError.
  unsigned long long value = PyLong_AsUnsignedLongLong(obj);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrSet{};
  return value;
}

std::string to_text(PyObject* obj) {
  if (!PyUnicode_Check(obj)) raise_cast_error(obj, &PyUnicode_Type);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (utf8 == nullptr) throw PyErrSet{};
  // The explicit size keeps embedded null characters.
  return std::string(utf8, static_cast<size_t>(size));
}

std::pair<double, double> to_float_pair(PyObject* obj) {
  // Other sequences, lists included, are refused.
  if (!PyTuple_Check(obj)) raise_cast_error(obj, &PyTuple_Type);
  Py_ssize_t size = PyTuple_GET_SIZE(obj);
  if (size != 2) {
    raise(PyExc_ValueError, "expected tuple of length 2, but got tuple of length " + std::to_string(size));
  }
  double first = to_double(PyTuple_GET_ITEM(obj, 0));
  double second = to_double(PyTuple_GET_ITEM(obj, 1));
  return {first, second};
}

std::string_view to_bytes(PyObject* obj) {
  if (!PyBytes_Check(obj)) raise_cast_error(obj, &PyBytes_Type);
  return std::string_view(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
}

}  // namespace lacuna::py
