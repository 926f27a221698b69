/*
 * Turns failed checks into std::invalid_argument exceptions and formats numbers for their
 * messages.
 */
#include "kalmet_common_audio/checks.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace kalmet::common_audio {

void fail(const std::string& message) { throw std::invalid_argument(message); }

void fail_equal(std::size_t left, std::size_t right, const std::string& message) {
  std::string text = "assertion `left == right` failed";
  if (!message.empty()) text += ": " + message;
  text += "\n  left: " + std::to_string(left) + "\n right: " + std::to_string(right);
  throw std::invalid_argument(text);
}

std::string format_double(double value) {
  // NaN compares unequal even to itself, so the round-trip test below could not accept it.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[40];
  // Tries rising precision until the text reads back equal: 1.5 gives "2" at one digit, then "1.5"
  // at two. Seventeen digits are enough for any finite double.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, value);
    if (std::strtod(buf, nullptr) == value) break;
  }
  return buf;
}

}  // namespace kalmet::common_audio
