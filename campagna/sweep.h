// The sweep: the simulator's options, each value possibly a comma-separated
// list, expanded into the configurations of a campaign (their Cartesian
// product).
//
// A configuration is what decides a run of the simulator besides its seed:
// the settings the simulator derives from its command line.  Two command
// lines that make the simulator run alike give one configuration, so that
// the same sweep typed twice, or typed differently (`-r 8` and `-rh 8 -rl
// 8`, `-n 16` and nothing), maps to the same stored configurations.  The
// settings are resolved as the simulator resolves them:
//   - options apply left to right, a later one overriding an earlier one
//     (`-r` sets both batches, `-rh` and `-rl` one each);
//   - with one scheme (`-a hsd` or `-a lkh`) both batches are that scheme's;
//   - the revocation target is what the run revokes: the users, or every
//     leaf of the SD tree when joins are on, when `-t` is absent, 1 or
//     larger;
//   - with joins off (`-x` maximum 0) the join minimum plays no part and is 0.
//
// Numbers must be written exactly (an optional sign and digits): the
// simulator's own reading, which stops at the first non-digit, would let
// "12abc" and "12" name one configuration under two spellings.  Every value
// is checked against the simulator's rules up front, so that a typo costs no
// run.
#ifndef CAMPAGNA_SWEEP_H_
#define CAMPAGNA_SWEEP_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Which schemes a run runs (-a).
enum class Schemes { kHsd, kLkh, kBoth };

// The word of -a for `schemes`: "hsd", "lkh" or "both".
const char* SchemesWord(Schemes schemes);
// The schemes of an -a word; nullopt for any other word.
std::optional<Schemes> SchemesOfWord(std::string_view word);

// The settings of one configuration, resolved (see the top of this file).
// Defaults are the simulator's.
struct Configuration {
  int32_t n = 16;              // users (-n)
  int32_t rh = 1;              // HSD batch (-r, -rh)
  int32_t rl = 1;              // LKH batch (-r, -rl)
  int32_t t = 16;              // revocations the run makes (-t), resolved
  int32_t f = 3;               // most children of a key-tree node (-f)
  int32_t p = 1;               // greatest imbalance admitted (-p)
  Schemes a = Schemes::kBoth;  // schemes (-a)
  int32_t xmin = 0;            // least users admitted by a join (-x)
  int32_t xmax = 0;            // most users admitted by a join; 0: no joins (-x)

  bool operator==(const Configuration&) const = default;

  // The canonical option string: "-n N", then "-r B" (or "-rh H -rl L" when
  // the batches differ), then "-t T" when the run stops before revoking all it
  // can, "-f F", "-p P" and "-a A" when not the defaults, "-x MIN MAX" when
  // joins are on.  With "-s seed" added it never exceeds the simulator's 17
  // arguments.  Distinct configurations have distinct strings.
  std::string Options() const;

  // Options() as the simulator's arguments.
  std::vector<std::string> Arguments() const;
};

// The largest number of configurations one sweep may expand to.
inline constexpr int64_t kMaxConfigurations = 1'000'000;

// Expands the simulator options `args` (everything after "--" on campagna's
// command line) into configurations, in the order of the nested loops over
// the lists, the first option outermost; configurations met again are left
// out.  Numeric options (-n -r -rh -rl -t -f -p, both values of -x) take a
// list of numbers, -a a list of words (hsd, lkh, both); -func takes "u".
// Returns nullopt with a message (ISO-8859-1, one line) in *error when an
// option is unknown or cannot be swept (-h, -v, -s), a value is missing, a
// list is malformed (an empty element, a leading or trailing comma), a value
// is not a number or breaks the simulator's rules, or the product exceeds
// kMaxConfigurations.  No options give the single default configuration.
std::optional<std::vector<Configuration>> ExpandSweep(
    const std::vector<std::string>& args, std::string* error);

// The numeric settings that a plot can take as its x axis or tell its lines
// apart by, under their column names ("n", "rh", "rl", "t", "f", "p",
// "xmin", "xmax"), with what they mean.
struct NumericSetting {
  const char* name;
  const char* label;  // for axes: what it means, then the option (ASCII)
  int32_t Configuration::*field;
};
const std::vector<NumericSetting>& NumericSettings();

#endif  // CAMPAGNA_SWEEP_H_
