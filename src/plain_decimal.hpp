// The plain decimal form of a double: the shortest digits that read back as the same value,
// never with an exponent ("0.0000001", "100000000000000000000", "-0", "NaN", "inf", "-inf").
#pragma once

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

namespace lacuna {

inline std::string plain_decimal(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // The shortest round-trip digits come from the scientific form "[-]d[.ddd]e±XX"; fixed
  // notation would print every digit of the binary value instead (1e23 as 99999999999999991611392).
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  for (char c : text.substr(e + 2)) exponent = 10 * exponent + (c - '0');
  if (text[e + 1] == '-') exponent = -exponent;
  // The value is 0.digits x 10^(exponent + 1): the point follows the first exponent + 1 digits.
  const long point = exponent + 1L;
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= count) {
    out += digits + std::string(static_cast<size_t>(point - count), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return out;
}

}  // namespace lacuna
