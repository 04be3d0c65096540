/*
 * Each digit loop accumulates with overflow-checked arithmetic, and the result is stored only
 * after the last check has passed. The signed overload of ParseUnsignedDecimal delegates to the
 * unsigned one, so both accept the same spellings.
 */
#include "base/decimal.h"

#include <cassert>

DecimalParse ParseDecimal(std::string_view text, int64_t min, int64_t max,
                          int64_t* value) {
  assert(min <= max);
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return DecimalParse::kNotANumber;
  // Accumulated negatively, so that INT64_MIN has room.
  int64_t number = 0;
  bool overflow = false;
  // The loop runs on after an overflow, so that a later bad character still gives kNotANumber; the
  // set flag skips further arithmetic.
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return DecimalParse::kNotANumber;
    overflow = overflow || __builtin_mul_overflow(number, 10, &number) ||
               __builtin_sub_overflow(number, text[i] - '0', &number);
  }
  // "9223372036854775808" accumulates to INT64_MIN, whose negation overflows here.
  if (!negative) overflow = overflow || __builtin_mul_overflow(number, -1, &number);
  if (overflow || number < min || number > max) return DecimalParse::kOutOfRange;
  *value = number;
  return DecimalParse::kOk;
}

bool ParseUnsignedDecimal(std::string_view text, uint64_t max, uint64_t* value) {
  if (text.empty()) return false;
  uint64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    if (__builtin_mul_overflow(number, 10, &number) ||
        __builtin_add_overflow(number, static_cast<uint64_t>(c - '0'), &number)) {
      return false;
    }
  }
  if (number > max) return false;
  *value = number;
  return true;
}

bool ParseUnsignedDecimal(std::string_view text, int64_t max, int64_t* value) {
  uint64_t number = 0;
  // A negative max is refused before the cast, which would turn -1 into UINT64_MAX.
  if (max < 0 || !ParseUnsignedDecimal(text, static_cast<uint64_t>(max), &number)) {
    return false;
  }
  *value = static_cast<int64_t>(number);
  return true;
}
