// Holds NumPy's API table for the whole extension.
#define LACUNA_NUMPY_DEFINE_API
#include "binding/numpy_api.hpp"

namespace lacuna::py {

void import_numpy() {
  if (PyArray_API != nullptr) return;
  if (_import_array() < 0) throw PyErrSet{};
}

}  // namespace lacuna::py
