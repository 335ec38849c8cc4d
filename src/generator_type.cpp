// The classes MAR and MNAR: construction with its conversions, mode parsing and warnings, the
// call slot, and the representation.
#include "src/generator_type.hpp"

#include <array>
#include <new>
#include <optional>
#include <string_view>

#include "binding/args.hpp"
#include "binding/borrow.hpp"
#include "binding/errors.hpp"
#include "binding/module_support.hpp"
#include "binding/warnings.hpp"
#include "src/generator_state.hpp"

namespace lacuna {
namespace {

// Instance layout shared by both classes. It holds no kind field, so kind_of works that out from
// the type. construct builds flag and state in memory from tp_alloc, and generator_dealloc
// destroys them by hand, so a member added here needs both steps.
struct GeneratorObject {
  PyObject_HEAD
  py::BorrowFlag flag;
  GeneratorState state;
};

constexpr std::array<std::string_view, 5> kMarParameters = {"mean", "variance", "max_missing_per_column",
                                                            "mode", "random_seed"};
constexpr std::array<std::string_view, 7> kMnarParameters = {
    "mean", "variance", "block_size", "n_blobs", "max_missing_per_column", "mode", "random_seed"};
constexpr std::array<std::string_view, 2> kCallParameters = {"data", "missing_rate"};

constexpr py::CallDescriptor kMarNew{"MAR", "__new__", kMarParameters, 0};
constexpr py::CallDescriptor kMnarNew{"MNAR", "__new__", kMnarParameters, 0};
// generator_call uses both values without a null test, whereas construct treats each of its
// parameters as optional.
constexpr py::CallDescriptor kMarCall{"MAR", "__call__", kCallParameters, 2};
constexpr py::CallDescriptor kMnarCall{"MNAR", "__call__", kCallParameters, 2};

GeneratorKind kind_of(PyObject* self);

// Full Unicode lower-casing by str.lower itself (a subclass's own lower() plays no part).
std::string lowered(PyObject* text) {
  // Looked up on the str type itself, the method is unbound, so text is passed as its self
  // argument.
  py::Ref method = py::Ref::check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower"));
  py::Ref lower = py::Ref::check(PyObject_CallOneArg(method.get(), text));
  return py::to_text(lower.get());
}

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs, GeneratorKind kind) {
  bool mnar = kind == GeneratorKind::kMnar;
  py::BoundArgs bound = py::bind(mnar ? kMnarNew : kMarNew, args, kwargs);
  // In the order of the parameters: the first faulty argument is the one reported.
  ModeRequest request;
  request.mean = py::convert_optional<double>(bound, "mean", py::to_double);
  request.variance = py::convert_optional<double>(bound, "variance", py::to_double);
  if (mnar) {
    request.block_size = py::convert_optional<std::pair<double, double>>(bound, "block_size", py::to_float_pair);
    request.n_blobs = py::convert_optional<uint64_t>(bound, "n_blobs", py::to_u64);
  }
  PyObject* limit_arg = bound.value("max_missing_per_column");
  // Only an omitted limit becomes 0.8; a given one is stored as converted, with no range check
  // here.
  double limit = limit_arg ? py::convert("max_missing_per_column", [&] { return py::to_double(limit_arg); }) : 0.8;
  PyObject* mode_arg = bound.value("mode");
  if (mode_arg) {
    // The results leave through the captured request; the 0 merely gives convert a value to
    // return. Both spellings are kept, so "Gm" yields name "Gm" and lowered_name "gm".
    py::convert("mode", [&] {
      request.name = py::to_text(mode_arg);
      request.lowered_name = lowered(mode_arg);
      return 0;
    });
  } else {
    request.name = "GM";
    request.lowered_name = "gm";
  }
  // Converted before parse_mode runs, so a bad seed is reported ahead of a bad mode.
  std::optional<uint64_t> seed = py::convert_optional<uint64_t>(bound, "random_seed", py::to_u64);

  auto parsed = parse_mode(request);
  // parsed holds either an error message or the mode; the reference taken below points into it.
  if (auto* message = std::get_if<std::string>(&parsed)) py::raise(PyExc_ValueError, *message);
  ParsedMode& mode = std::get<ParsedMode>(parsed);
  for (const std::string& warning : mode.warnings) py::warn(warning);

  // The test is for presence, not value: random_seed=0 gives seeded(0), and only a missing seed
  // gives unseeded().
  RandomSource source = seed ? RandomSource::seeded(*seed) : RandomSource::unseeded();
  // This check needs the parsed mode, so a MAR request for a block or blob mode has its parse
  // warnings issued before it is refused.
  if (!mnar && (std::holds_alternative<BlockMode>(mode.mode) || std::holds_alternative<BlobMode>(mode.mode))) {
    py::raise(PyExc_ValueError, std::string("Mode ") + mode_name(mode.mode) + " not supported for MAR yet.");
  }

  // Allocation comes after the argument, mode and seed steps that can throw. Dropping the object
  // before both placement news have run would make generator_dealloc destroy members that were
  // never constructed.
  py::Ref self = py::Ref::check(type->tp_alloc(type, 0));
  auto* object = reinterpret_cast<GeneratorObject*>(self.get());
  new (&object->flag) py::BorrowFlag();
  new (&object->state) GeneratorState{mode.mode, limit, source};
  return self.release();
}

PyObject* mar_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] { return construct(type, args, kwargs, GeneratorKind::kMar); });
}

PyObject* mnar_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] { return construct(type, args, kwargs, GeneratorKind::kMnar); });
}

PyObject* generator_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    GeneratorKind kind = kind_of(self);
    py::BoundArgs bound = py::bind(kind == GeneratorKind::kMar ? kMarCall : kMnarCall, args, kwargs);
    auto* object = reinterpret_cast<GeneratorObject*>(self);
    // Held until the lambda returns, across the rate's conversion and the whole generation,
    // because call_generator advances the random source inside state.
    py::ExclusiveUse use(object->flag);
    PyObject* rate_arg = bound.value("missing_rate");
    double rate = py::convert("missing_rate", [&] { return py::to_double(rate_arg); });
    return call_generator(kind, object->state, bound.value("data"), rate).release();
  });
}

PyObject* generator_repr(PyObject* self) {
  return py::entry([&] {
    auto* object = reinterpret_cast<GeneratorObject*>(self);
    // Shared use is enough here, since the text is built from the mode without changing state.
    py::SharedUse use(object->flag);
    std::string text = represent(kind_of(self) == GeneratorKind::kMar ? "MAR" : "MNAR", object->state.mode);
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

// Destroys the members in reverse order of construction, and frees the memory only after that.
void generator_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<GeneratorObject*>(self);
  object->state.~GeneratorState();
  object->flag.~BorrowFlag();
  py::free_instance(self);
}

// There is no tp_init slot: tp_new does all the work, and the inherited object.__init__ accepts
// the extra arguments because tp_new is overridden. CPython takes the doc text up to the "--" line
// as the signature.
PyType_Slot kMarSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(mar_new)},
    {Py_tp_call, reinterpret_cast<void*>(generator_call)},
    {Py_tp_repr, reinterpret_cast<void*>(generator_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(generator_dealloc)},
    {Py_tp_doc, const_cast<char*>(
        "MAR(mean=None, variance=None, max_missing_per_column=..., mode=\"GM\", random_seed=None)\n--\n\n")},
    {0, nullptr},
};

PyType_Slot kMnarSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(mnar_new)},
    {Py_tp_call, reinterpret_cast<void*>(generator_call)},
    {Py_tp_repr, reinterpret_cast<void*>(generator_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(generator_dealloc)},
    {Py_tp_doc, const_cast<char*>("MNAR(mean=None, variance=None, block_size=None, n_blobs=None, "
                                  "max_missing_per_column=..., mode=\"GM\", random_seed=None)\n--\n\n")},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE Python code cannot subclass the type, and the immutable flag stops
// __new__ from being reassigned. kind_of relies on both, as it compares tp_new.
PyType_Spec kMarSpec = {"builtins.MAR", sizeof(GeneratorObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                        kMarSlots};
PyType_Spec kMnarSpec = {"builtins.MNAR", sizeof(GeneratorObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kMnarSlots};

py::TypeOnce mar_type(&kMarSpec);
py::TypeOnce mnar_type(&kMnarSpec);

// Defined after the slot functions because it needs mar_new; any type with another tp_new counts
// as kMnar, so a third class would need its own test here.
GeneratorKind kind_of(PyObject* self) {
  return Py_TYPE(self)->tp_new == mar_new ? GeneratorKind::kMar : GeneratorKind::kMnar;
}

}  // namespace

PyObject* mar_class() { return mar_type.get(); }
PyObject* mnar_class() { return mnar_type.get(); }

}  // namespace lacuna
