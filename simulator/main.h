// The simulator's driver: start-up, the round loop with the two schemes'
// steps, joins and session-key checks, and the end of a run.  The settings
// it runs with are read by ambiente.h; the summaries at its end are written
// by riassunto.h.
#ifndef SIMULATOR_MAIN_H_
#define SIMULATOR_MAIN_H_

#include <cstdint>
#include <cstdio>

#include "simulator/casuale.h"
#include "simulator/tipi.h"

// ---- Session-key checks shared by the schemes' steps --------------------

// 1 when every enabled user of `albero` holds `sess` in its key list and no
// revoked user does (excluded leaves count as revoked); otherwise prints the
// first offending user to `out` and returns 0.
int verifica(const chiave& sess, const sdtree& albero, std::FILE* out);
// Prints what verifica prints for user u, the first offending one (as
// UserArray::FirstAtFault finds it); returns 0.
int ReportHsdFault(const sdtree& albero, int32_t u, std::FILE* out);

// Frees the key lists of the users named by the last `maxrevocati` entries of
// the revoked list (at most the whole list).  `nutenti` is the number of
// leaves; entries outside the user range are skipped.
void PulisciRevocati(UserArray& utenti, int32_t nutenti, int32_t maxrevocati,
                     const l_revocati& lista_revocati);

// How a run is carried out beyond its command line.  Nothing here changes a
// result: every file and every byte of output stay the same.
struct RunOptions {
  // 2: the HSD and the Classic LKH work of a round run on two threads when a
  // round is large enough to gain from it; 1: on one.
  int threads = 1;
  // When given, the run ends by writing to it the number of key copies it
  // delivered into the users' lists and withdrew from them, both schemes
  // together: "deliveries D withdrawals W\n" (for benchmarks).
  std::FILE* counts = nullptr;
};

// Runs the whole simulator on a command line, writing what it prints to
// `out` and the explanations of its command line (the warnings about
// misread numbers, before the run; the reason of a usage error, after the
// usage message) to `err`, when given.  Returns the exit status.  Draws come
// from `source` when given; otherwise from the seeded source with -s, else
// from OpenSSL.
int RunSimulator(int argc, char** argv, std::FILE* out, RandomSource* source = nullptr,
                 std::FILE* err = nullptr, const RunOptions& options = {});

#endif  // SIMULATOR_MAIN_H_
