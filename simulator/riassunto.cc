#include "simulator/riassunto.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "base/atomicfile.h"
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

std::vector<std::string> InColumnOrder(std::vector<std::string> files) {
  auto rank = [](const std::string& file) {
    for (int k = 0; k < kNumeroFile; ++k) {
      if (file == nomefile[k]) return k;
    }
    return kNumeroFile;
  };
  std::stable_sort(files.begin(), files.end(),
                   [&rank](const std::string& a, const std::string& b) {
                     return rank(a) < rank(b);
                   });
  return files;
}

void RemoveResults() {
  for (const char* name : nomefile) std::remove(name);
  for (const char* name : kSummaryFiles) std::remove(name);
  // The half-written summaries of a run killed at its end (their names take
  // memory: after the summaries themselves, which must go whatever happens).
  for (const char* name : kSummaryFiles) {
    std::remove(AtomicFile::TemporaryName(name).c_str());
  }
}

namespace {

const char kErroreRiassunto[] =
    "Errore nella creazione del file riassuntivo della simulazione\n";

// Joins the files side by side into `riassunto`, until the first of them
// runs out, and commits it.
void Join(AtomicFile& riassunto, const std::vector<std::string>& columns) {
  const std::string error = kErroreRiassunto;
  std::vector<FilePtr> files;
  for (const std::string& name : columns) {
    files.emplace_back(std::fopen(name.c_str(), "r"));
    if (!files.back()) throw FatalError("1" + error);
  }
  // Lines are taken at most 9,999 bytes at a time; a longer line goes on in
  // the same column of the next row.
  char line[10000];
  // The summary is synced to disk before it is committed: what it has written
  // is sent on its way every MiB, so that the sync at the end waits for the
  // last of it only.  This changes neither what is written nor which write
  // fails when one does.
  const int fd = fileno(riassunto.file());
  const off_t kWriteBack = off_t{1} << 20;
  off_t written = 0;
  off_t sent = 0;
  while (!std::feof(files[0].get())) {
    if (written - sent >= kWriteBack) {
      sync_file_range(fd, sent, written - sent, SYNC_FILE_RANGE_WRITE);
      sent = written;
    }
    for (size_t k = 0; k < files.size(); ++k) {
      if (std::fgets(line, sizeof(line), files[k].get()) == nullptr) {
        if (std::feof(files[k].get())) break;
        throw FatalError(
            Format("4Errore nella creazione del file riassuntivo della simulazione nella "
                   "lettura "
                   "del file %s\n",
                   columns[k].c_str()));
      }
      const size_t length = std::strlen(line);
      if (length > 0 && line[length - 1] == '\n') line[length - 1] = '\t';
      if (std::fwrite(line, 1, length, riassunto.file()) != length) {
        throw FatalError("5" + error);
      }
      written += static_cast<off_t>(length);
    }
    if (std::fputc('\n', riassunto.file()) == EOF) throw FatalError("6" + error);
    ++written;
  }
  if (!riassunto.Close()) throw FatalError("5" + error);
  if (!riassunto.Commit()) throw FatalError(error);
}

}  // namespace

void Riassunto(int algoritmi) {
  // Written beside its name and renamed over it once complete: a run killed
  // or stopped by a full disk here leaves no riassunto.dat at all, never a
  // cut one that a batch would keep as a run's summary.
  AtomicFile riassunto("riassunto.dat");
  if (!riassunto.is_open()) throw FatalError(kErroreRiassunto);
  if (algoritmi < 1 || algoritmi > 3) throw FatalError("Errore interno\n");
  std::vector<std::string> columns;
  for (int k = 0; k < kNumeroFile; ++k) {
    if (kSelezione[algoritmi - 1][k]) columns.push_back(nomefile[k]);
  }
  Join(riassunto, columns);
}

void Riassunto(const std::vector<std::string>& files) {
  assert(!files.empty());
  AtomicFile riassunto("riassunto.dat");
  if (!riassunto.is_open()) throw FatalError(kErroreRiassunto);
  Join(riassunto, InColumnOrder(files));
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
  Totale({{"HSD", tothsd, nomefile[9]}, {"LKH", totlkh, nomefile[8]}});
}

void Totale(const std::vector<SchemeTotal>& totals) {
  const char kErrore[] =
      "Errore: impossibile salvare su file il numero totale di messaggi\n";
  AtomicFile totale("totale.dat");
  if (!totale.is_open()) throw FatalError(kErrore);
  for (const SchemeTotal& scheme : totals) {
    std::fprintf(totale.file(), "%s\tTotale messaggi senza bilanciamento: %lld\n",
                 scheme.name, static_cast<long long>(scheme.total));
    std::fprintf(totale.file(), "%s\tTotale messaggi con bilanciamento: %lld\n",
                 scheme.name,
                 static_cast<long long>(AddClamped(scheme.total, Somma(scheme.bil_file))));
  }
  if (!totale.Commit()) throw FatalError(kErrore);
}
