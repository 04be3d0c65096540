// The simulator's driver: run settings from the command line, start-up, the
// round loop with the two schemes' steps and joins, and the run summaries.
#ifndef SIMULATOR_MAIN_H_
#define SIMULATOR_MAIN_H_

#include <cstdint>
#include <cstdio>
#include <optional>

#include "simulator/casuale.h"
#include "simulator/tipi.h"

// The run settings (spelled so), filled once by crea_ambiente.
struct enviroment {
  int32_t sbilanciamento = 1;  // greatest imbalance admitted in the key trees
  int32_t numerofigli = 3;     // greatest number of children of a key-tree node
  int32_t lotto_hsd = 1;       // revocations between two HSD re-keyings
  int32_t lotto_lkh = 1;       // revocations between two LKH re-keyings
  uint16_t verbose = 0;        // 1: step trace instead of the progress line
  int32_t finale = 1;          // revocations after which the run ends
  uint16_t algoritmi = 3;      // 1 HSD only, 2 LKH only, 3 both
  uint16_t funzione = 0;       // revocation function: 1 uniform (the only one)
  int32_t min = 0;             // least users admitted by one join step
  int32_t max = 0;             // greatest users admitted by one join; 0: no joins
  int32_t numero_utenti = 16;  // real users
  sdtree* alberosd = nullptr;  // the SD tree whose size fields are derived here
  std::optional<int32_t> seme;  // -s: seed of the deterministic random source
};

// Runs the whole simulator on a command line, writing what it prints to
// `out`.  Returns the exit status.  Uses `source` for the draws when given;
// otherwise OpenSSL's random source, or the seeded one with -s.
int RunSimulator(int argc, char** argv, std::FILE* out, RandomSource* source = nullptr);

#endif  // SIMULATOR_MAIN_H_
