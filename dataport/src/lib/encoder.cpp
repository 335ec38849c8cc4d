// The Encoder: construction with its strategy check, encode and decode through the
// interchange layer, and the pickle state.
#include "dataport/src/lib/encoder.hpp"

#include <array>
#include <new>
#include <optional>
#include <string_view>

#include "binding/args.hpp"
#include "binding/borrow.hpp"
#include "binding/errors.hpp"
#include "binding/module_support.hpp"
#include "dataport/src/python/interchange.hpp"
#include "core/table.hpp"
#include "core/encoder_state.hpp"

namespace lacuna {
namespace {

// Implements the Python type Encoder, whose instances carry the text coding of the last table
// encoded from one call to the next. encode reads a table, stores the coding that came with it and
// returns the coded table with its text column indices; decode reads a table and writes it back
// with the stored coding. The pickle methods turn that coding and the strategy into bytes and
// back. Calls that replace the state hold the object's flag exclusively, while those that only
// read it share the flag.
struct EncoderObject {
  PyObject_HEAD
  py::BorrowFlag flag;
  // Empty until encode or __setstate__ fills it, and empty again after encoding a table that was
  // read without a coding. That differs from an EncodingInfo with no text columns.
  std::optional<EncodingInfo> encoding_info;
  EncodingStrategy encoding_strat;
};

constexpr std::array<std::string_view, 1> kNewParameters = {"encoding"};
constexpr std::array<std::string_view, 1> kObjParameters = {"obj"};
constexpr std::array<std::string_view, 1> kStateParameters = {"state"};
// The argument has to stay optional: from protocol 2 on, pickle recreates the object by calling
// __new__ without arguments, then passes the bytes to __setstate__.
constexpr py::CallDescriptor kNew{"Encoder", "__new__", kNewParameters, 0};
constexpr py::CallDescriptor kEncode{"Encoder", "encode", kObjParameters, 1};
constexpr py::CallDescriptor kDecode{"Encoder", "decode", kObjParameters, 1};
constexpr py::CallDescriptor kSetState{"Encoder", "__setstate__", kStateParameters, 1};

EncoderObject* as_encoder(PyObject* self) { return reinterpret_cast<EncoderObject*>(self); }

PyObject* encoder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    py::BoundArgs bound = py::bind(kNew, args, kwargs);
    auto encoding = py::convert_optional<std::string>(bound, "encoding", py::to_text);
    // Checked before the allocation, so a refused strategy leaves no half-built object behind.
    if (encoding && *encoding != "label") {
      py::raise(PyExc_ValueError, *encoding + " is not a supported encoding strategy for strings!");
    }
    py::Ref self = py::Ref::check(type->tp_alloc(type, 0));
    EncoderObject* object = as_encoder(self.get());
    // tp_alloc returns zeroed memory and runs no C++ constructors, so each member with a
    // constructor is built in place here. encoder_dealloc relies on this when it calls their
    // destructors.
    new (&object->flag) py::BorrowFlag();
    new (&object->encoding_info) std::optional<EncodingInfo>();
    object->encoding_strat = EncodingStrategy::kLabel;
    return self.release();
  });
}

void encoder_dealloc(PyObject* self) {
  EncoderObject* object = as_encoder(self);
  // Placement new has no automatic counterpart: without these explicit calls the maps of the
  // coding would leak when the memory is freed.
  object->encoding_info.~optional();
  object->flag.~BorrowFlag();
  py::free_instance(self);
}

// The text column indices as a new list of ints, or None without an EncodingInfo.
py::Ref text_column_list(const std::optional<EncodingInfo>& info) {
  // None means that no coding exists; a coding without text columns gives an empty list instead.
  if (!info) return py::Ref::borrow(Py_None);
  py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(info->text_columns.size())));
  for (size_t i = 0; i < info->text_columns.size(); ++i) {
    PyObject* index = PyLong_FromUnsignedLongLong(info->text_columns[i]);
    if (index == nullptr) throw py::PyErrSet{};
    // PyList_SET_ITEM takes over the reference to index, so only the list needs releasing when a
    // later element fails.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), index);
  }
  return list;
}

PyObject* encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::entry([&]() -> PyObject* {
    py::BoundArgs bound = py::bind(kEncode, args, nargs, kwnames);
    EncoderObject* encoder = as_encoder(self);
    py::ExclusiveUse use(encoder->flag);
    ReadResult result = read_table(bound.value("obj"));
    // A read that throws leaves the previous coding in place; a completed one replaces it, even
    // with nothing.
    encoder->encoding_info = std::move(result.encoding);
    py::Ref out = write_table(std::move(result.matrix), result.labels, nullptr);
    py::Ref columns = text_column_list(encoder->encoding_info);
    // PyTuple_Pack takes references of its own, so out and columns still release theirs on return.
    return py::Ref::check(PyTuple_Pack(2, out.get(), columns.get())).release();
  });
}

PyObject* decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::entry([&]() -> PyObject* {
    py::BoundArgs bound = py::bind(kDecode, args, nargs, kwnames);
    EncoderObject* encoder = as_encoder(self);
    py::SharedUse use(encoder->flag);
    ReadResult result = read_table(bound.value("obj"));
    // Points into the object itself, so the shared use must last until write_table returns. Any
    // coding found while reading obj is ignored.
    const EncodingInfo* stored = encoder->encoding_info ? &*encoder->encoding_info : nullptr;
    return write_table(std::move(result.matrix), result.labels, stored).release();
  });
}

PyObject* get_state(PyObject* self, PyObject*) {
  return py::entry([&]() -> PyObject* {
    EncoderObject* encoder = as_encoder(self);
    py::SharedUse use(encoder->flag);
    // The bytes object is allocated at its final size and filled in place. Both steps run under
    // one shared use, because a coding replaced between them would no longer match the size.
    uint64_t size = state_size(encoder->encoding_info);
    py::Ref bytes = py::Ref::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    write_state(encoder->encoding_info, encoder->encoding_strat, PyBytes_AS_STRING(bytes.get()));
    return bytes.release();
  });
}

PyObject* set_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::entry([&]() -> PyObject* {
    py::BoundArgs bound = py::bind(kSetState, args, nargs, kwnames);
    EncoderObject* encoder = as_encoder(self);
    py::ExclusiveUse use(encoder->flag);
    std::string_view bytes = py::convert("state", [&] { return py::to_bytes(bound.value("state")); });
    auto read = read_state(bytes);
    if (auto* error = std::get_if<std::string>(&read)) {
      py::raise(PyExc_ValueError, "failed to unpickle Encoder: " + *error);
    }
    // The members are assigned only after the whole state has been read, so bytes that are refused
    // leave the encoder as it was.
    EncoderState& state = std::get<EncoderState>(read);
    encoder->encoding_info = std::move(state.encoding_info);
    encoder->encoding_strat = state.strategy;
    Py_RETURN_NONE;
  });
}

PyMethodDef kMethods[] = {
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encode)),
     METH_FASTCALL | METH_KEYWORDS, "encode($self, obj)\n--\n\n"},
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decode)),
     METH_FASTCALL | METH_KEYWORDS, "decode($self, obj)\n--\n\n"},
    {"__getstate__", get_state, METH_NOARGS, "__getstate__($self)\n--\n\n"},
    {"__setstate__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_state)),
     METH_FASTCALL | METH_KEYWORDS, "__setstate__($self, state)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// There is no tp_init slot: an instance is complete once encoder_new returns.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(encoder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(encoder_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>("Encoder(encoding=None)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec kSpec = {"dataport.Encoder", sizeof(EncoderObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kSlots};

py::TypeOnce encoder_type(&kSpec);

}  // namespace

PyObject* encoder_class() { return encoder_type.get(); }

}  // namespace lacuna
