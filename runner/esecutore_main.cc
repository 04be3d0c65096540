// esecutore: the batch runner.  Everything lives in the library; this file
// hands it the command line, the standard output and the way to start the
// simulator, whose location is fixed when the runner is built.
#include <cstdio>
#include <string>
#include <vector>

#include "runner/esecutore.h"

#ifndef REKEY_SIMULATOR_PATH
#error "REKEY_SIMULATOR_PATH must give the location of the simulator"
#endif

int main(int argc, char** argv) {
  return RunBatch(argc, argv, stdout, [](const std::vector<std::string>& options) {
    return SpawnAndWait(REKEY_SIMULATOR_PATH, options);
  });
}
