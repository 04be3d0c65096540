// The simulator's driver: start-up, the round loop that runs the step of
// each re-keying scheme of the run (scheme.h) and admits joined users, and
// the end of a run.  The settings it runs with are read by ambiente.h; the
// summaries at its end are written by riassunto.h.
#ifndef SIMULATOR_MAIN_H_
#define SIMULATOR_MAIN_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "simulator/casuale.h"
#include "simulator/scheme.h"
#include "simulator/tipi.h"

// Frees the key lists of the users named by the last `maxrevocati` entries of
// the revoked list (at most the whole list).  `nutenti` is the number of
// leaves; entries outside the user range are skipped.
void PulisciRevocati(UserArray& utenti, int32_t nutenti, int32_t maxrevocati,
                     const l_revocati& lista_revocati);

// How a run is carried out beyond its command line.  Nothing here changes a
// result: every file and every byte of output stay the same (a run refused
// for want of memory aside).
struct RunOptions {
  // 2: in a run of two schemes (HSD and Classic LKH), the work of the second
  // runs on a second thread beside the first one's step when a round is
  // large enough to gain from it; 1: everything on one thread.
  int threads = 1;
  // When given, the run ends by writing to it the number of key copies it
  // delivered into the users' lists and withdrew from them, every scheme
  // together: "deliveries D withdrawals W\n" (for benchmarks).
  std::FILE* counts = nullptr;
  // The bytes the run may take, in place of what the machine, the process's
  // limits and its cgroup leave (memoria.h).  A run whose settings need more
  // ends at start-up with the out-of-memory message; one that fits runs the
  // same whatever is given here.
  std::optional<uint64_t> memory_allowed;
};

// RunOptions::threads as the environment's REKEY_THREADS gives it (`text`,
// null when it is unset): 1 for 1, 2 for any larger number.  Unset, or not
// a positive number: 2 when the process may run on two processors or more
// (`processors`), else 1.  The number is read as strtol reads it: leading
// white space, an optional sign, then decimal digits and nothing after
// them; past the 64 bits it stands for the nearest limit (so
// "99999999999999999999" is a large number, its negative not a positive one).
int ThreadsSetting(const char* text, int processors);

// The schemes of a run, in the order of their steps in a round and of their
// totals in totale.dat.
using Schemes = std::vector<std::unique_ptr<Scheme>>;

// The schemes of progetto: HSD, then Classic LKH (-a chooses which of them
// re-key).
Schemes BuiltInSchemes();

// Runs the whole simulator on a command line, writing what it prints to
// `out` and the explanations of its command line (the warnings about
// misread numbers, before the run; the reason of a usage error, after the
// usage message) to `err`, when given.  Returns the exit status.  Draws come
// from `source` when given; otherwise from the seeded source with -s, else
// from OpenSSL.
int RunSimulator(int argc, char** argv, std::FILE* out, RandomSource* source = nullptr,
                 std::FILE* err = nullptr, const RunOptions& options = {});

// RunSimulator over the schemes `make` returns, made once at start-up (after
// the results of an earlier run are cleared): the built-in ones, or others.
int RunSimulator(int argc, char** argv, std::FILE* out, RandomSource* source,
                 std::FILE* err, const RunOptions& options,
                 const std::function<Schemes()>& make);

#endif  // SIMULATOR_MAIN_H_
