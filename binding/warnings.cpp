// Issuing warnings on the calling thread.
#include "binding/warnings.hpp"

#include <string>

#include "binding/errors.hpp"

namespace lacuna::py {

void warn(std::string_view message) {
  if (!Py_IsInitialized()) return;
  std::string text(message);
  if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 0) < 0) {
    // The two dots and the wording are deliberate: users know this text, so it stays as it is.
    fault_from_python("Something went wrong..");
  }
}

}  // namespace lacuna::py
