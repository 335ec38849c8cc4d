// What a generator object keeps between calls: its mode, its per-column limit and its random
// source. Fixed at construction except for the source, which every call advances.
#pragma once

#include "binding/ref.hpp"
#include "core/generators/mode.hpp"
#include "core/random_source.hpp"

namespace lacuna {

enum class GeneratorKind { kMar, kMnar };

struct GeneratorState {
  Mode mode;
  double max_missing_per_column;
  RandomSource source;
};

// Runs one call `generator(data, missing_rate)` with the object held exclusively; returns the
// new container. Throws PyErrSet or InternalFault.
py::Ref call_generator(GeneratorKind kind, GeneratorState& state, PyObject* data, double missing_rate);

}  // namespace lacuna
