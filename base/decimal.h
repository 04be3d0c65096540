// The one reading of integers that the project's own tools accept: decimal
// only, written exactly.  "010" is ten, not eight; "0x5", "5k", " 5", "5 ",
// "1e3" and "" are not numbers; a value past the 64 bits is out of range,
// never wrapped or clamped.  (The simulator reads its own command line as
// it always has, like "%ld"; this is for what campagna reads, and for the
// figures the simulator reads from the system and its environment.)
#ifndef BASE_DECIMAL_H_
#define BASE_DECIMAL_H_

#include <cstdint>
#include <string_view>

enum class DecimalParse {
  kOk,
  kNotANumber,  // not an optional sign followed by decimal digits
  kOutOfRange,  // a number, but outside [min, max] (or past 64 bits)
};

// Reads `text`: an optional '+' or '-', then one or more digits 0-9, and
// nothing else.  On kOk, *value holds the number; otherwise it is left as
// it was.  REQUIRES: min <= max.
DecimalParse ParseDecimal(std::string_view text, int64_t min, int64_t max,
                          int64_t* value);

// A count as programs write them: digits only, no sign, within [0, max].
// On false, *value is left as it was.
bool ParseUnsignedDecimal(std::string_view text, int64_t max, int64_t* value);

// The same for a count that may take all 64 bits (the system's figures of
// memory, in bytes or KiB): digits only, no sign, within [0, max].
bool ParseUnsignedDecimal(std::string_view text, uint64_t max, uint64_t* value);

#endif  // BASE_DECIMAL_H_
