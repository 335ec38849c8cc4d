// Failures inside the library and their translation at the Python boundary. Code throws
// PyErrSet (a Python error is set) or InternalFault (a condition the code treats as impossible);
// every slot runs its body through entry(), the one place that turns both into Python errors.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

#include "core/fault.hpp"
#include "binding/ref.hpp"

namespace lacuna::py {

using lacuna::InternalFault;
using lacuna::fault;

// Throws InternalFault "{prefix}: {description of the current Python error}", clearing it; a
// PanicException raised by Python code is left set and continues as PyErrSet.
[[noreturn]] void fault_from_python(std::string_view prefix,
                                    std::source_location where = std::source_location::current());

// Clears the Python error that is set; a PanicException raised by Python code is not
// discarded but continues as PyErrSet.
void discard_error();

// Generic prefix of a fault caused by a Python call that failed where no error path exists.
inline constexpr std::string_view kUnexpectedFailure = "unexpected failure of a Python call";

// Sets a Python exception of the given type with the message, then throws PyErrSet.
[[noreturn]] void raise(PyObject* type, std::string_view message);

// The PanicException class (borrowed), created once per process on first need.
PyObject* panic_exception_type();

// Describes the current Python error (type, value, traceback) and clears it.
std::string take_error_description();

// Turns the exception in flight into a Python error; called only from a catch block.
void translate_current_exception() noexcept;

// Runs the body of a slot that returns an object; failures become a Python error and null.
template <class Body>
PyObject* entry(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    translate_current_exception();
    return nullptr;
  }
}

// As entry(), for slots that return a status (0 on success, -1 with an error set).
template <class Body>
int entry_status(Body&& body) noexcept {
  try {
    body();
    return 0;
  } catch (...) {
    translate_current_exception();
    return -1;
  }
}

// For slots that cannot report an error: failures go to the unraisable-exception hook.
template <class Body>
void entry_unraisable(Body&& body, PyObject* context) noexcept {
  try {
    body();
  } catch (...) {
    translate_current_exception();
    PyErr_WriteUnraisable(context);
  }
}

}  // namespace lacuna::py
