/*
 * Checks the parsers in two ways: tables of hand-picked texts at the edges of the ranges and of
 * the syntax, and round trips of generated numbers through std::to_string. The tables also check
 * that a refused text leaves the output variable alone. The generators start from fixed seeds, so
 * a failure repeats on the next run.
 */
#include "base/decimal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

TEST(ParseDecimal, ExactlyDecimalWithinItsRange) {
  const struct {
    const char* text;
    int64_t min;
    int64_t max;
    DecimalParse result;
    int64_t value;
  } cases[] = {
      {"0", 0, 10, DecimalParse::kOk, 0},
      {"10", 0, 10, DecimalParse::kOk, 10},
      {"+7", 0, 10, DecimalParse::kOk, 7},
      {"-3", -5, 10, DecimalParse::kOk, -3},
      {"010", 0, 100, DecimalParse::kOk, 10},  // decimal, never octal
      {"007", 0, 100, DecimalParse::kOk, 7},
      {"11", 0, 10, DecimalParse::kOutOfRange, 0},
      {"-1", 0, 10, DecimalParse::kOutOfRange, 0},
      {"9223372036854775807", INT64_MIN, INT64_MAX, DecimalParse::kOk, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, INT64_MAX, DecimalParse::kOk, INT64_MIN},
      {"9223372036854775808", INT64_MIN, INT64_MAX, DecimalParse::kOutOfRange, 0},
      {"-9223372036854775809", INT64_MIN, INT64_MAX, DecimalParse::kOutOfRange, 0},
      {"99999999999999999999999", INT64_MIN, INT64_MAX, DecimalParse::kOutOfRange, 0},
      {"2147483648", INT32_MIN, INT32_MAX, DecimalParse::kOutOfRange, 0},
      {"0x5", 0, 100, DecimalParse::kNotANumber, 0},
      {"5k", 0, 100, DecimalParse::kNotANumber, 0},
      {"1e3", 0, 10000, DecimalParse::kNotANumber, 0},
      {" 5", 0, 100, DecimalParse::kNotANumber, 0},
      {"5 ", 0, 100, DecimalParse::kNotANumber, 0},
      {"", 0, 100, DecimalParse::kNotANumber, 0},
      {"-", 0, 100, DecimalParse::kNotANumber, 0},
      {"+-1", -5, 100, DecimalParse::kNotANumber, 0},
      {"9999999999999999999999x", 0, 100, DecimalParse::kNotANumber, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A sentinel that no row expects as its value, so a write on a failed parse shows up below.
    int64_t value = -42;
    EXPECT_EQ(ParseDecimal(c.text, c.min, c.max, &value), c.result);
    EXPECT_EQ(value, c.result == DecimalParse::kOk ? c.value : -42);
  }
}

TEST(ParseDecimal, AgreesWithPrintingOnRandomNumbers) {
  uint64_t state = 12345;
  for (int i = 0; i < 10000; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The shift varies the length of the numbers: by 0 it keeps all 64 bits, by 62 it leaves only
    // -2 to 1. The cast comes first so that the shift carries the sign along and negative numbers
    // of every size occur.
    const auto number = static_cast<int64_t>(state) >> (state % 63);
    int64_t value = 0;
    ASSERT_EQ(ParseDecimal(std::to_string(number), INT64_MIN, INT64_MAX, &value),
              DecimalParse::kOk);
    ASSERT_EQ(value, number);
  }
}

// The rows past 64 bits overflow at different steps: "18446744073709551616" when its last digit is
// added to 18446744073709551610, "99999999999999999999" already when 9999999999999999999 is
// multiplied by ten.
TEST(ParseUnsignedDecimal, DigitsOnlyWithinTheMostInEitherWidth) {
  const struct {
    const char* text;
    uint64_t max;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0", UINT64_MAX, true, 0},
      {"007", UINT64_MAX, true, 7},
      {"9223372036854775807", UINT64_MAX, true, INT64_MAX},
      {"9223372036854775808", UINT64_MAX, true, uint64_t{1} << 63},
      {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, false, 0},
      {"99999999999999999999", UINT64_MAX, false, 0},
      {"100000000000000000000", UINT64_MAX, false, 0},
      {"11", 10, false, 0},
      {"10", 10, true, 10},
      {"123", 1000, true, 123},
      {"-", UINT64_MAX, false, 0},
      {"", UINT64_MAX, false, 0},
      {"+1", UINT64_MAX, false, 0},
      {"-1", UINT64_MAX, false, 0},
      {" 1", UINT64_MAX, false, 0},
      {"1 ", UINT64_MAX, false, 0},
      {"1k", UINT64_MAX, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t value = 42;
    EXPECT_EQ(ParseUnsignedDecimal(c.text, c.max, &value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 42u);
    // The signed form: the same, within its own range.
    const uint64_t signed_max = std::min<uint64_t>(c.max, INT64_MAX);
    // A row can pass unsigned and fail here: "9223372036854775808" with max UINT64_MAX is accepted
    // above, but is one more than signed_max, which is capped at INT64_MAX.
    const bool signed_ok = c.ok && c.value <= signed_max;
    int64_t signed_value = 42;
    EXPECT_EQ(ParseUnsignedDecimal(c.text, static_cast<int64_t>(signed_max), &signed_value),
              signed_ok);
    EXPECT_EQ(signed_value, signed_ok ? static_cast<int64_t>(c.value) : 42);
  }
  uint64_t state = 987;
  for (int i = 0; i < 10000; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Unsigned, so the shift fills with zeros; by 63 it leaves 0 or 1, by 0 a number that may need
    // all 64 bits.
    const uint64_t number = state >> (state % 64);
    uint64_t value = 0;
    ASSERT_TRUE(ParseUnsignedDecimal(std::to_string(number), UINT64_MAX, &value));
    ASSERT_EQ(value, number);
  }
}

}  // namespace
