/*
 * Parses and writes number texts without the process locale. parse_f64 handles the sign and the
 * words inf, infinity and nan itself, checks the rest against a strict decimal grammar, then
 * converts with strtod_l under a cached C locale. parse_u32 accumulates digits in 64 bits and
 * refuses at the first overflow.
 */
#include "media/numbers.hpp"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace arvelle {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only a is folded to lower case, so b must already be lower case, as every literal passed here
// is.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Digits, an optional fraction (at least one digit on either side of the
// point) and an optional exponent with at least one digit.
bool is_decimal(std::string_view s) {
  size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // A lone point or a missing mantissa is refused here, for example "." or "e5".
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

locale_t c_locale() {
  // Created once on first call and kept for the whole process; strtod_l with it always reads '.'
  // as the decimal point.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

std::optional<double> parse_f64(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // The sign was already stripped, so a second sign such as "+-1" fails here.
  if (!is_decimal(body)) return std::nullopt;
  // strtod_l needs a NUL-terminated string, which a string_view does not guarantee.
  const std::string copy(body);
  const double value = strtod_l(copy.c_str(), nullptr, c_locale());
  // The sign is applied after conversion, so "-0" gives negative zero.
  return negative ? -value : value;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value stays small: at most 4294967295 * 10 + 9
    // before refusal.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::string parse_f64_error(std::string_view text) {
  return text.empty() ? "cannot parse float from empty string" : "invalid float literal";
}

std::string shortest_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buf, end);
}

}  // namespace arvelle
