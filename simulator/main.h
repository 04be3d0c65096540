// The simulator's driver: run settings from the command line, start-up, the
// round loop with the two schemes' steps and joins, and the run summaries.
#ifndef SIMULATOR_MAIN_H_
#define SIMULATOR_MAIN_H_

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "simulator/casuale.h"
#include "simulator/tipi.h"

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

// The result files of a run, in the order in which the run summary joins
// them as columns.
inline constexpr int kNumeroFile = 10;
extern const char* const nomefile[kNumeroFile];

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

// ---- Run summaries ---------------------------------------------------------

// Joins the per-round result files selected for `algoritmi` (1 HSD only, 2
// LKH only, 3 both) side by side into riassunto.dat: each row holds the next
// line of each selected file with its newline turned into a tab, and stops at
// the first file that has run out.  The join ends when nrevocati.dat runs out,
// so the last row is empty.  riassunto.dat is replaced whole or not at all
// (AtomicFile): after a failure, or a kill, there is none.  Throws FatalError
// when a file cannot be opened, read or written, or `algoritmi` is none of
// the three.
void Riassunto(int algoritmi);

// The sum of the numbers at the start of the lines of `file` (a "-" line
// counts 0); 0 when the file cannot be opened.  A sum beyond the int64_t
// range stays at the nearest limit (only a damaged file comes near it).
int64_t Somma(const char* file);

// Writes the four message totals to totale.dat: per scheme, the total without
// balancing and that total plus the sum of the scheme's bil file (held at
// the int64_t limits, like Somma).  totale.dat is replaced whole or not at
// all.  Throws FatalError when it cannot be written.
void Totale(int64_t totlkh, int64_t tothsd);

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
