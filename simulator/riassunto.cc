#include "simulator/riassunto.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "simulator/atomicfile.h"
#include "simulator/errore.h"
#include "simulator/resultfile.h"

const char* const nomefile[kNumeroFile] = {
    "nrevocati.dat", "lkh.dat",      "hsd.dat",    "nsubset.dat", "ins.dat",
    "canc.dat",      "revocati.dat", "subset.dat", "bil_lkh.dat", "bil_hsd.dat"};

namespace {

// Files the run summary writes; removed with the result files at start-up so
// that a summary of an earlier run never stands beside a failed run's files.
const char* const kSummaryFiles[] = {"riassunto.dat", "totale.dat"};

// a + b, held at the nearest int64_t limit instead of wrapping: the bil files
// are read back from the working directory, where any content can stand.
int64_t AddClamped(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

// Which result files are columns of the summary, by `nomefile` index, for
// HSD only, LKH only and both schemes.
constexpr int kSelezione[3][kNumeroFile] = {
    {1, 0, 1, 1, 1, 1, 1, 1, 0, 1},
    {1, 1, 0, 0, 0, 0, 1, 0, 1, 0},
    {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
};

}  // namespace

void RemoveResults() {
  for (const char* name : nomefile) std::remove(name);
  for (const char* name : kSummaryFiles) std::remove(name);
  // The half-written summaries of a run killed at its end (their names take
  // memory: after the summaries themselves, which must go whatever happens).
  for (const char* name : kSummaryFiles) {
    std::remove(AtomicFile::TemporaryName(name).c_str());
  }
}

void Riassunto(int algoritmi) {
  const char kErrore[] =
      "Errore nella creazione del file riassuntivo della simulazione\n";
  // Written beside its name and renamed over it once complete: a run killed
  // or stopped by a full disk here leaves no riassunto.dat at all, never a
  // cut one that a batch would keep as a run's summary.
  AtomicFile riassunto("riassunto.dat");
  if (!riassunto.is_open()) throw FatalError(kErrore);
  if (algoritmi < 1 || algoritmi > 3) throw FatalError("Errore interno\n");
  const int* selected = kSelezione[algoritmi - 1];
  FilePtr files[kNumeroFile];
  for (int k = 0; k < kNumeroFile; ++k) {
    if (!selected[k]) continue;
    files[k].reset(std::fopen(nomefile[k], "r"));
    if (!files[k]) throw FatalError(std::string("1") + kErrore);
  }
  // Lines are taken at most 9,999 bytes at a time; a longer line goes on in
  // the same column of the next row.
  char line[10000];
  while (!std::feof(files[0].get())) {
    for (int k = 0; k < kNumeroFile; ++k) {
      if (!selected[k]) continue;
      if (std::fgets(line, sizeof(line), files[k].get()) == nullptr) {
        if (std::feof(files[k].get())) break;
        throw FatalError(
            Format("4Errore nella creazione del file riassuntivo della simulazione nella "
                   "lettura "
                   "del file %s\n",
                   nomefile[k]));
      }
      if (char* newline = std::strchr(line, '\n')) *newline = '\t';
      if (std::fputs(line, riassunto.file()) == EOF) {
        throw FatalError(std::string("5") + kErrore);
      }
    }
    if (std::fputc('\n', riassunto.file()) == EOF) {
      throw FatalError(std::string("6") + kErrore);
    }
  }
  if (!riassunto.Close()) throw FatalError(std::string("5") + kErrore);
  if (!riassunto.Commit()) throw FatalError(kErrore);
}

int64_t Somma(const char* file) {
  FilePtr in(std::fopen(file, "r"));
  if (!in) return 0;
  int64_t sum = 0;
  char line[100];
  while (std::fgets(line, sizeof(line), in.get()) != nullptr) {
    sum = AddClamped(sum, std::strtoll(line, nullptr, 10));  // "-" gives 0
  }
  return sum;
}

void Totale(int64_t totlkh, int64_t tothsd) {
  const char kErrore[] =
      "Errore: impossibile salvare su file il numero totale di messaggi\n";
  AtomicFile totale("totale.dat");
  if (!totale.is_open()) throw FatalError(kErrore);
  std::fprintf(totale.file(), "HSD\tTotale messaggi senza bilanciamento: %lld\n",
               static_cast<long long>(tothsd));
  std::fprintf(totale.file(), "HSD\tTotale messaggi con bilanciamento: %lld\n",
               static_cast<long long>(AddClamped(tothsd, Somma(nomefile[9]))));
  std::fprintf(totale.file(), "LKH\tTotale messaggi senza bilanciamento: %lld\n",
               static_cast<long long>(totlkh));
  std::fprintf(totale.file(), "LKH\tTotale messaggi con bilanciamento: %lld\n",
               static_cast<long long>(AddClamped(totlkh, Somma(nomefile[8]))));
  if (!totale.Commit()) throw FatalError(kErrore);
}
