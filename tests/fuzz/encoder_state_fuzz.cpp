// libFuzzer target of the Encoder state reader. Any bytes must give a state or a reading error,
// never a crash, an out-of-bounds access or a huge allocation. A state that reads must write
// back in exactly state_size bytes, and those bytes must read back to an equal state.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>
#include <variant>

#include "core/encoder_state.hpp"

namespace {

bool same_info(const lacuna::EncodingInfo& a, const lacuna::EncodingInfo& b) {
  return a.text_columns == b.text_columns && a.encode_maps == b.encode_maps && a.decode_maps == b.decode_maps;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "encoder_state_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto first = lacuna::read_state(std::string_view(reinterpret_cast<const char*>(data), size));
  auto* state = std::get_if<lacuna::EncoderState>(&first);
  if (state == nullptr) {
    if (std::get<std::string>(first).empty()) fail("a reading error without a message");
    return 0;
  }
  // The writer fills exactly the computed size; one guard byte past it must stay untouched.
  const uint64_t size_written = lacuna::state_size(state->encoding_info);
  std::string bytes(size_written + 1, '\x5a');
  lacuna::write_state(state->encoding_info, state->strategy, bytes.data());
  if (bytes.back() != '\x5a') fail("write_state wrote past state_size");
  bytes.pop_back();

  auto second = lacuna::read_state(bytes);
  auto* again = std::get_if<lacuna::EncoderState>(&second);
  if (again == nullptr) fail("a written state does not read back");
  if (again->strategy != state->strategy || again->encoding_info.has_value() != state->encoding_info.has_value() ||
      (state->encoding_info && !same_info(*again->encoding_info, *state->encoding_info))) {
    fail("a written state reads back different");
  }
  return 0;
}
