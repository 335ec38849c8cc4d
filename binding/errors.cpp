// The boundary funnel: internal faults become PanicException with a report on standard error,
// Python errors pass through, and a failure reported without an exception becomes SystemError.
#include "binding/errors.hpp"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace lacuna::py {

namespace {

// str() or repr() of an object as UTF-8, or a placeholder when that fails.
std::string text_of(PyObject* obj, bool use_repr) {
  Ref text = Ref::steal(use_repr ? PyObject_Repr(obj) : PyObject_Str(obj));
  if (text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (utf8) return std::string(utf8, static_cast<size_t>(size));
  }
  PyErr_Clear();
  return "<unprintable object>";
}

std::string describe(PyObject* exc) {
  std::string out = text_of(exc, true);
  out += " (type ";
  out += text_of(reinterpret_cast<PyObject*>(Py_TYPE(exc)), true);
  out += ", traceback ";
  Ref tb = Ref::steal(PyException_GetTraceback(exc));
  if (!tb) {
    out += "None";
  } else {
    // The innermost frame is the one that raised.
    PyTracebackObject* last = reinterpret_cast<PyTracebackObject*>(tb.get());
    while (last->tb_next) last = last->tb_next;
    PyCodeObject* code = PyFrame_GetCode(last->tb_frame);
    // The line is computed on access; the struct field is not filled in.
    Ref line = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(last), "tb_lineno"));
    if (!line) PyErr_Clear();
    out += text_of(code->co_filename, false) + ":" + (line ? text_of(line.get(), false) : "?") + " in " +
           text_of(code->co_name, false);
    Py_DECREF(code);
  }
  out += ")";
  return out;
}

void report(const char* what, const std::string& message, const std::source_location* where) {
  if (where) {
    std::fprintf(stderr, "lacuna: %s at %s:%u: %s\n", what, where->file_name(),
                 static_cast<unsigned>(where->line()), message.c_str());
  } else {
    std::fprintf(stderr, "lacuna: %s: %s\n", what, message.c_str());
  }
  std::fflush(stderr);
}

void set_panic(const std::string& message) {
  PyObject* type = panic_exception_type();
  if (type == nullptr) return;  // creating the class failed; that error stays set
  PyErr_SetString(type, message.c_str());
}

// A PanicException raised by Python code that the library called: report it, then let the
// failure continue as a PanicException with the same message.
void continue_python_panic(PyObject* exc) {
  std::fputs("lacuna: a PanicException was raised by Python code called from the library\n", stderr);
  PyErr_DisplayException(exc);
  std::string message = "Unwrapped panic from Python code";
  Ref args = Ref::steal(PyObject_GetAttrString(exc, "args"));
  if (args && PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) > 0 &&
      PyUnicode_Check(PyTuple_GET_ITEM(args.get(), 0))) {
    const char* utf8 = PyUnicode_AsUTF8(PyTuple_GET_ITEM(args.get(), 0));
    if (utf8) message = utf8;
  }
  PyErr_Clear();
  set_panic(message);
}

PyMutex panic_lock = {};
PyObject* panic_type = nullptr;

// True when the Python error that is set is a PanicException; the error stays set.
bool panic_pending() {
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr) return false;
  PyObject* panic = panic_exception_type();
  if (panic == nullptr) PyErr_Clear();  // creating the class failed; keep the original error
  bool is_panic = panic != nullptr && PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(panic));
  PyErr_SetRaisedException(exc);
  return is_panic;
}

}  // namespace

void discard_error() {
  if (panic_pending()) throw PyErrSet{};
  PyErr_Clear();
}

void fault_from_python(std::string_view prefix, std::source_location where) {
  // A PanicException raised by the Python code is not wrapped: it continues as it is.
  if (panic_pending()) throw PyErrSet{};
  std::string message(prefix);
  message += ": ";
  message += take_error_description();
  throw InternalFault(std::move(message), where);
}

Ref Ref::expect(PyObject* p, std::source_location where) {
  if (p == nullptr) fault_from_python(kUnexpectedFailure, where);
  return Ref(p);
}

void raise(PyObject* type, std::string_view message) {
  Ref text = Ref::check(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  PyErr_SetObject(type, text.get());
  throw PyErrSet{};
}

PyObject* panic_exception_type() {
  PyMutex_Lock(&panic_lock);
  if (panic_type == nullptr) {
    // Both module names load their own copy of this file; the interpreter's extension dict lets
    // the two copies share one class.
    constexpr const char* kKey = "lacuna.PanicException";
    PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    PyObject* existing = nullptr;
    if (shared != nullptr && PyDict_GetItemStringRef(shared, kKey, &existing) > 0) {
      panic_type = existing;
    } else {
      PyErr_Clear();
      panic_type = PyErr_NewExceptionWithDoc(
          "lacuna.PanicException",
          "An internal fault of the library. It derives from BaseException, not Exception, so "
          "that 'except Exception' does not catch it: like SystemExit, it is meant to propagate "
          "to the top and end the program.",
          PyExc_BaseException, nullptr);
      if (panic_type != nullptr && shared != nullptr && PyDict_SetItemString(shared, kKey, panic_type) < 0) {
        PyErr_Clear();
      }
    }
  }
  PyObject* type = panic_type;
  PyMutex_Unlock(&panic_lock);
  return type;
}

std::string take_error_description() {
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr) return "no Python error was set";
  std::string out = describe(exc);
  Py_DECREF(exc);
  return out;
}

void translate_current_exception() noexcept {
  try {
    try {
      throw;
    } catch (const PyErrSet&) {
      PyObject* exc = PyErr_GetRaisedException();
      if (exc == nullptr) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        return;
      }
      PyObject* panic = panic_exception_type();
      if (panic != nullptr && PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(panic))) {
        continue_python_panic(exc);
        Py_DECREF(exc);
        return;
      }
      PyErr_SetRaisedException(exc);
    } catch (const InternalFault& f) {
      report("internal fault", f.message(), &f.where());
      set_panic(f.message());
    } catch (const std::bad_alloc&) {
      // Setting the message needs a little memory itself; without it this is a bare MemoryError.
      PyErr_SetString(PyExc_MemoryError, "out of memory in native code: not enough memory for the library's work");
    } catch (const std::exception& e) {
      report("internal fault", e.what(), nullptr);
      set_panic(e.what()[0] ? e.what() : "internal fault without a message");
    } catch (...) {
      report("internal fault", "unknown C++ exception", nullptr);
      set_panic("internal fault without a message");
    }
  } catch (...) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
}

}  // namespace lacuna::py
