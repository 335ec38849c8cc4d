// The entries of lacuna_kit._native that read and set the cap on the worker pool's threads
// (binding/thread_cap.hpp), and the two C functions by which threadpoolctl finds and drives it.
#pragma once

#include "binding/ref.hpp"

namespace lacuna::kit {

// The method table of the thread functions, ending with a null entry.
PyMethodDef* thread_methods();

}  // namespace lacuna::kit
