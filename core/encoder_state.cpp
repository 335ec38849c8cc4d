// Writing and reading the Encoder's state bytes. Reading trusts no count: a list or table
// reserves at most 1 MiB ahead of the entries actually read, so a state announcing 2^63
// entries fails at its end instead of allocating first.
#include "core/encoder_state.hpp"

#include <algorithm>
#include <cstring>

namespace lacuna {
namespace {

constexpr uint64_t kReserveBytes = uint64_t{1} << 20;

// How many entries of type T to reserve for a count read from the state.
template <class T>
size_t capped_reserve(uint64_t count) {
  return static_cast<size_t>(std::min<uint64_t>(count, kReserveBytes / sizeof(T)));
}

// Appends little-endian items at a cursor.
class Writer {
 public:
  explicit Writer(char* out) : out_(out) {}
  void tag(bool present) { *out_++ = present ? 1 : 0; }
  void u64(uint64_t x) {
    for (int i = 0; i < 8; ++i) *out_++ = static_cast<char>((x >> (8 * i)) & 0xff);
  }
  void u32(uint32_t x) {
    for (int i = 0; i < 4; ++i) *out_++ = static_cast<char>((x >> (8 * i)) & 0xff);
  }
  void text(const std::string& s) {
    u64(s.size());
    std::memcpy(out_, s.data(), s.size());
    out_ += s.size();
  }

 private:
  char* out_;
};

// A reading failure, carried to read_state's return value.
struct StateError {
  std::string message;
};

// Reads little-endian items from a cursor over the state.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  uint8_t u8() { return static_cast<uint8_t>(take(1)[0]); }
  uint64_t u64() { return little_endian(take(8), 8); }
  uint32_t u32() { return static_cast<uint32_t>(little_endian(take(4), 4)); }

  // A tag: false for 0, true for 1.
  bool tag() {
    uint8_t v = u8();
    if (v > 1) throw StateError{"tag for enum is not valid, found " + std::to_string(v)};
    return v == 1;
  }

  std::string text() {
    uint64_t length = u64();
    // "io error: " with nothing after it is deliberate: users know this text, so it stays as it is.
    if (length > in_.size() - pos_) throw StateError{"io error: "};
    std::string_view bytes = in_.substr(pos_, length);
    pos_ += length;
    if (auto error = utf8_error(bytes)) throw StateError{"string is not valid utf8: " + *error};
    return std::string(bytes);
  }

 private:
  const char* take(size_t n) {
    if (in_.size() - pos_ < n) throw StateError{"io error: unexpected end of file"};
    const char* p = in_.data() + pos_;
    pos_ += n;
    return p;
  }
  static uint64_t little_endian(const char* p, int n) {
    uint64_t x = 0;
    for (int i = 0; i < n; ++i) x |= uint64_t{static_cast<uint8_t>(p[i])} << (8 * i);
    return x;
  }

  std::string_view in_;
  size_t pos_ = 0;
};

EncodingInfo read_encoding_info(Reader& in) {
  EncodingInfo info;
  uint64_t n = in.u64();
  info.text_columns.reserve(capped_reserve<uint64_t>(n));
  for (uint64_t i = 0; i < n; ++i) info.text_columns.push_back(in.u64());

  uint64_t tables = in.u64();
  info.encode_maps.reserve(capped_reserve<std::pair<const uint64_t, EncodeTable>>(tables));
  for (uint64_t t = 0; t < tables; ++t) {
    uint64_t column = in.u64();
    uint64_t entries = in.u64();
    EncodeTable table;
    table.reserve(capped_reserve<std::pair<const std::string, std::optional<uint64_t>>>(entries));
    for (uint64_t e = 0; e < entries; ++e) {
      std::string text = in.text();
      std::optional<uint64_t> code;
      if (in.tag()) code = in.u64();
      table.insert_or_assign(std::move(text), code);  // a repeated text keeps the later code
    }
    info.encode_maps.insert_or_assign(column, std::move(table));
  }

  tables = in.u64();
  info.decode_maps.reserve(capped_reserve<std::pair<const uint64_t, DecodeTable>>(tables));
  for (uint64_t t = 0; t < tables; ++t) {
    uint64_t column = in.u64();
    uint64_t entries = in.u64();
    DecodeTable table;
    table.reserve(capped_reserve<std::pair<const uint64_t, std::string>>(entries));
    for (uint64_t e = 0; e < entries; ++e) {
      uint64_t code = in.u64();
      table.insert_or_assign(code, in.text());
    }
    info.decode_maps.insert_or_assign(column, std::move(table));
  }
  return info;
}

std::string invalid_sequence(size_t length, size_t index) {
  return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " + std::to_string(index);
}

}  // namespace

uint64_t state_size(const std::optional<EncodingInfo>& encoding_info) {
  uint64_t size = 1 + 4;  // tag and strategy
  if (!encoding_info) return size;
  const EncodingInfo& info = *encoding_info;
  size += 8 + 8 * info.text_columns.size();
  size += 8;
  for (const auto& [column, table] : info.encode_maps) {
    size += 16;
    for (const auto& [text, code] : table) size += 8 + text.size() + 1 + (code ? 8 : 0);
  }
  size += 8;
  for (const auto& [column, table] : info.decode_maps) {
    size += 16;
    for (const auto& [code, text] : table) size += 8 + 8 + text.size();
  }
  return size;
}

void write_state(const std::optional<EncodingInfo>& encoding_info, EncodingStrategy strategy, char* out) {
  Writer w(out);
  w.tag(encoding_info.has_value());
  if (encoding_info) {
    const EncodingInfo& info = *encoding_info;
    w.u64(info.text_columns.size());
    for (uint64_t c : info.text_columns) w.u64(c);
    w.u64(info.encode_maps.size());
    for (const auto& [column, table] : info.encode_maps) {
      w.u64(column);
      w.u64(table.size());
      for (const auto& [text, code] : table) {
        w.text(text);
        w.tag(code.has_value());
        if (code) w.u64(*code);
      }
    }
    w.u64(info.decode_maps.size());
    for (const auto& [column, table] : info.decode_maps) {
      w.u64(column);
      w.u64(table.size());
      for (const auto& [code, text] : table) {
        w.u64(code);
        w.text(text);
      }
    }
  }
  w.u32(static_cast<uint32_t>(strategy));
}

std::variant<EncoderState, std::string> read_state(std::string_view bytes) {
  try {
    Reader in(bytes);
    EncoderState state;
    if (in.tag()) state.encoding_info = read_encoding_info(in);
    uint32_t strategy = in.u32();
    if (strategy != 0) {
      return "invalid value: integer `" + std::to_string(strategy) + "`, expected variant index 0 <= i < 1";
    }
    state.strategy = EncodingStrategy::kLabel;
    return state;
  } catch (const StateError& error) {
    return error.message;
  }
}

// Validation by the well-formed byte sequences of Unicode (table 3-7): an error covers the
// longest prefix of a valid sequence that the bytes start (1 to 3 bytes); a text that ends
// inside a valid prefix is incomplete.
std::optional<std::string> utf8_error(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char lead = s[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t continuation = 0;
    unsigned char low = 0x80, high = 0xbf;  // the range of the byte after the lead
    if (lead >= 0xc2 && lead <= 0xdf) {
      continuation = 1;
    } else if (lead == 0xe0) {
      continuation = 2, low = 0xa0;
    } else if ((lead >= 0xe1 && lead <= 0xec) || lead == 0xee || lead == 0xef) {
      continuation = 2;
    } else if (lead == 0xed) {
      continuation = 2, high = 0x9f;  // no surrogates
    } else if (lead == 0xf0) {
      continuation = 3, low = 0x90;
    } else if (lead >= 0xf1 && lead <= 0xf3) {
      continuation = 3;
    } else if (lead == 0xf4) {
      continuation = 3, high = 0x8f;  // nothing above U+10FFFF
    } else {
      return invalid_sequence(1, i);
    }
    for (size_t k = 1; k <= continuation; ++k) {
      if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      const unsigned char b = s[i + k];
      if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xbf)) return invalid_sequence(k, i);
    }
    i += continuation + 1;
  }
  return std::nullopt;
}

}  // namespace lacuna
