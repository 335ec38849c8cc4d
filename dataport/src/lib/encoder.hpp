// The Encoder class of module dataport.
#pragma once

#include "binding/ref.hpp"

namespace lacuna {

// The class object (borrowed), created once per process; throws PyErrSet on failure.
PyObject* encoder_class();

}  // namespace lacuna
