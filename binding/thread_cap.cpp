#include "binding/thread_cap.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "binding/errors.hpp"
#include "binding/ref.hpp"

namespace lacuna::py {
namespace {

constexpr const char* kKey = "lacuna.thread_cap";

// The cap that LACUNA_NUM_THREADS asks for (0: none); warns about a value that is not one.
uint64_t cap_from_environment() {
  const char* text = std::getenv("LACUNA_NUM_THREADS");
  if (text == nullptr || *text == '\0') return 0;
  const std::string_view value(text);
  uint64_t n = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (error == std::errc{} && end == value.data() + value.size() && n >= 1) return n;
  if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                       "LACUNA_NUM_THREADS must be a whole number >= 1; got '%s', left out (no cap)", text) < 0) {
    throw PyErrSet{};
  }
  return 0;
}

void free_cap(PyObject* capsule) {
  delete static_cast<parallel::ThreadCap*>(PyCapsule_GetPointer(capsule, kKey));
}

}  // namespace

parallel::ThreadCap& thread_cap() {
  // This copy's pointer to the process's cap, once found (a module's execution step finds it
  // before any call can use it, so later reads never race the first).
  static parallel::ThreadCap* found = nullptr;
  if (found != nullptr) return *found;
  PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (dict == nullptr) throw PyErrSet{};
  auto* made = new parallel::ThreadCap;
  Ref capsule = Ref::steal(PyCapsule_New(made, kKey, free_cap));
  if (!capsule) {
    delete made;
    throw PyErrSet{};
  }
  // The first copy's capsule stays; a later one's is dropped (and its cap freed with it).
  Ref key = Ref::steal(PyUnicode_InternFromString(kKey));
  if (!key) throw PyErrSet{};
  PyObject* kept = PyDict_SetDefault(dict, key.get(), capsule.get());  // borrowed
  if (kept == nullptr) throw PyErrSet{};
  auto* cap = static_cast<parallel::ThreadCap*>(PyCapsule_GetPointer(kept, kKey));
  if (cap == nullptr) throw PyErrSet{};
  if (kept == capsule.get()) {
    if (const uint64_t n = cap_from_environment(); n > 0) cap->set(n);
  }
  found = cap;
  return *cap;
}

}  // namespace lacuna::py
