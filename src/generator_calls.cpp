// The generator calls: reading the table, the mechanism, writing the result back.
#include "../binding/errors.hpp"
#include "generator_state.hpp"

namespace lacuna {

py::Ref call_generator(GeneratorKind kind, GeneratorState&, PyObject*, double) {
  py::raise(PyExc_NotImplementedError, kind == GeneratorKind::kMar
                                           ? "MAR generation is not implemented yet"
                                           : "MNAR generation is not implemented yet");
}

}  // namespace lacuna
