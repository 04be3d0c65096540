// The run settings: the record `enviroment` that the simulator's command line
// is read into, the help text, and the SD tree's size derived from the number
// of users.  Every step of a run reads the settings and none changes them, so
// this is the one part of the driver that the layers below it may include.
#ifndef SIMULATOR_AMBIENTE_H_
#define SIMULATOR_AMBIENTE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sdtree;

// The run settings (spelled so), filled once by crea_ambiente and only read
// afterwards.
struct enviroment {
  int32_t sbilanciamento = 1;   // greatest imbalance admitted in the key trees
  int32_t numerofigli = 3;      // greatest number of children of a key-tree node
  int32_t lotto_hsd = 1;        // revocations between two HSD re-keyings
  int32_t lotto_lkh = 1;        // revocations between two LKH re-keyings
  uint16_t verbose = 0;         // 1: step trace instead of the progress line
  int32_t finale = 1;           // revocations after which the run ends
  uint16_t algoritmi = 3;       // 1 HSD only, 2 LKH only, 3 both
  uint16_t funzione = 0;        // revocation function: 1 uniform (the only one)
  int32_t min = 0;              // least users admitted by one join step
  int32_t max = 0;              // greatest users admitted by one join; 0: no joins
  int32_t numero_utenti = 16;   // real users
  sdtree* alberosd = nullptr;   // the SD tree whose size fields are derived here
  std::optional<int32_t> seme;  // -s: seed of the deterministic random source
};

// The most users a run accepts: the SD tree's leaves must stay a 32-bit
// power of two.
inline constexpr int32_t kMaxUtenti = int32_t{1} << 30;

// The help text, byte for byte (ISO-8859-1).
extern const char kHelpText[];

// Ends the run with the help text (status 0).
[[noreturn]] void info();

// Turns the command line into the run settings and derives the SD tree's size
// fields (numerofoglie, esclusi, tot_revocati, prossimo) in *env->alberosd.
// Returns 1.  A bad command line throws FatalError with the usage message and
// the help text (status 2) and, as its reason, one line naming the faulty
// argument; -h throws it with the help text alone (status 0, no reason).
//
// Numbers are read as "%ld" reads them, so "1e4" gives 1 and "abc" leaves the
// setting as it was.  The run goes on with what was read, but when `warnings`
// is given one line ("progetto: ...\n", ISO-8859-1) is appended to it for
// each number argument with characters after its digits (blanks aside) or
// with no number at all, in argument order, naming the argument and the value
// used.  Nothing is appended when the call throws.
// REQUIRES: env->alberosd is set.
int crea_ambiente(int argc, char** argv, enviroment* env,
                  std::vector<std::string>* warnings = nullptr);

#endif  // SIMULATOR_AMBIENTE_H_
