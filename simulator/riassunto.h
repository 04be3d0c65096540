// The result files of a run and the two summaries written at its end:
// riassunto.dat, the per-round files joined side by side, and totale.dat, the
// message totals of both schemes without and with balancing.
#ifndef SIMULATOR_RIASSUNTO_H_
#define SIMULATOR_RIASSUNTO_H_

#include <cstdint>
#include <string>
#include <vector>

// The result files of a run, in the order in which the run summary joins
// them as columns.
inline constexpr int kNumeroFile = 10;
extern const char* const nomefile[kNumeroFile];

// Removes what an earlier run left in the working directory: the files of
// `nomefile`, the two summaries and a summary half written when a run was
// killed at its end.  A file that does not exist is no error.
void RemoveResults();

// Joins the per-round result files selected for `algoritmi` (1 HSD only, 2
// LKH only, 3 both) side by side into riassunto.dat: each row holds the next
// line of each selected file with its newline turned into a tab, and stops at
// the first file that has run out.  The join ends when nrevocati.dat runs out,
// so the last row is empty.  riassunto.dat is replaced whole or not at all
// (AtomicFile): after a failure, or a kill, there is none.  Throws FatalError
// when a file cannot be opened, read or written, or `algoritmi` is none of
// the three.
void Riassunto(int algoritmi);

// `files` in the order in which a run summary joins them as columns: those
// of `nomefile` in its order, then the others in the order given.
std::vector<std::string> InColumnOrder(std::vector<std::string> files);

// Riassunto over any result files: joins `files`, in the order of `nomefile`
// and, for files not in it, after those in the order given.  The join ends
// when the first column runs out.
// REQUIRES: files holds nrevocati.dat (whose lines are the rounds).
void Riassunto(const std::vector<std::string>& files);

// The sum of the numbers at the start of the lines of `file` (a "-" line
// counts 0); 0 when the file cannot be opened.  A sum beyond the int64_t
// range stays at the nearest limit (only a damaged file comes near it).
int64_t Somma(const char* file);

// Writes the four message totals to totale.dat: per scheme, the total without
// balancing and that total plus the sum of the scheme's bil file (held at
// the int64_t limits, like Somma).  totale.dat is replaced whole or not at
// all.  Throws FatalError when it cannot be written.
void Totale(int64_t totlkh, int64_t tothsd);

// Totale over any schemes: two lines per scheme, in the order given, with its
// total without balancing and that total plus the sum of its bil file.
struct SchemeTotal {
  const char* name;
  int64_t total;
  const char* bil_file;
};
void Totale(const std::vector<SchemeTotal>& totals);

#endif  // SIMULATOR_RIASSUNTO_H_
