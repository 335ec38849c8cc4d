// The generator classes of module lacuna.
#pragma once

#include "binding/ref.hpp"

namespace lacuna {

// The class objects (borrowed), created once per process; throw PyErrSet on failure.
PyObject* mar_class();
PyObject* mnar_class();

}  // namespace lacuna
