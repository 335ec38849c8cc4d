// Wheels compiled by a newer g++ than the C++ runtime that they must load on (LACUNA_OLD_CXX_RUNTIME,
// set by ./dev wheel: g++ 16's code and headers, GCC 12's libstdc++ at run time): the two pieces
// of the newer runtime that the module uses and the older one lacks, defined here, hidden inside
// the module. std::string's members, all of them instantiated here (the newer headers declare them
// instantiated in the runtime, _M_replace_cold among them), and __cxa_call_terminate, which g++ 14
// and newer call when an exception leaves a noexcept function, doing what the runtime's does.
#ifdef LACUNA_OLD_CXX_RUNTIME
#include <exception>
#include <string>

template class std::__cxx11::basic_string<char>;

extern "C" void* __cxa_begin_catch(void*) noexcept;

extern "C" [[noreturn]] void __cxa_call_terminate(void* exception) noexcept {
  if (exception != nullptr) __cxa_begin_catch(exception);
  std::terminate();
}
#endif
