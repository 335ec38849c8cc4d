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
  // The shortest round-trip digits come from the scientific form ("-d.ddde+XX"); they are then
  // laid out around the decimal point. (The shortest fixed form is not the same thing: for a
  // large integral value it gives all the digits of the exact value, 1e23 as
  // 99999999999999991611392.)
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
  std::string_view text(buffer, result.ptr);
  std::string out;
  if (text.front() == '-') {
    out = "-";
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  std::string digits(1, text[0]);
  if (e > 1) digits.append(text.substr(2, e - 2));  // the digits after "d."
  std::string_view exponent_text = text.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  // The value is 0.<digits> × 10^point.
  const long point = exponent + 1L;
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

}  // namespace lacuna
