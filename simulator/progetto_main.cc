// progetto: the re-keying simulator.  Everything lives in the library; this
// file only hands the command line, the standard streams and the settings of
// the environment that change no result (see RunOptions) to it.
//
//   REKEY_THREADS  1: one thread; 2 or more: the HSD and the Classic LKH work
//                  of a round on two threads.  Unset (or not a positive
//                  number): two when the process may run on two cores or
//                  more, else one.
//   REKEY_COUNTS   set and not "0": the key deliveries and withdrawals of the
//                  run are written to standard error at its end.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/processors.h"
#include "simulator/main.h"

int main(int argc, char** argv) {
  RunOptions options;
  options.threads = ThreadsSetting(std::getenv("REKEY_THREADS"), AvailableProcessors());
  const char* counts = std::getenv("REKEY_COUNTS");
  if (counts != nullptr && *counts != '\0' && std::strcmp(counts, "0") != 0) {
    options.counts = stderr;
  }
  return RunSimulator(argc, argv, stdout, nullptr, stderr, options);
}
