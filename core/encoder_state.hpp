// The Encoder's persisted state: its optional EncodingInfo and its strategy as little-endian
// bytes without header. Counts, indices and codes take 8 bytes, tags 1, the strategy 4, and a
// text its length (8 bytes) followed by its UTF-8 bytes. No Python here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/table.hpp"

namespace lacuna {

// How an Encoder codes text columns; the index is what the state stores.
enum class EncodingStrategy : uint32_t { kLabel = 0 };

// What an Encoder keeps.
struct EncoderState {
  std::optional<EncodingInfo> encoding_info;
  EncodingStrategy strategy = EncodingStrategy::kLabel;
};

// The exact number of bytes that write_state produces.
uint64_t state_size(const std::optional<EncodingInfo>& encoding_info);

// Writes the state into `out`, which holds exactly state_size(encoding_info) bytes.
void write_state(const std::optional<EncodingInfo>& encoding_info, EncodingStrategy strategy, char* out);

// Reads a state; on failure gives the reading error's message instead. Bytes after the
// strategy index are ignored.
std::variant<EncoderState, std::string> read_state(std::string_view bytes);

// Describes the first UTF-8 error of `text`, or gives nullopt when it is valid UTF-8.
std::optional<std::string> utf8_error(std::string_view text);

}  // namespace lacuna
