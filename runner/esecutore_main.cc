// esecutore: the batch runner.  Everything lives in the library; this file
// hands it the command line, the standard output and the way to start the
// simulator, whose location is fixed when the runner is built.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runner/esecutore.h"

#ifndef REKEY_SIMULATOR_PATH
#error "REKEY_SIMULATOR_PATH must give the location of the simulator"
#endif

int main(int argc, char** argv) {
  // Batches are run several at a time (by hand, GNU parallel or Slurm), which
  // keeps the cores busy: the simulator of each run takes one thread unless
  // the user asks otherwise.
  setenv("REKEY_THREADS", "1", 0);
  return RunBatch(argc, argv, stdout, [](const std::vector<std::string>& options) {
    return SpawnAndWait(REKEY_SIMULATOR_PATH, options);
  });
}
