// progetto: the re-keying simulator.  Everything lives in the library; this
// file only hands the command line and the standard streams to it.
#include <cstdio>

#include "simulator/main.h"

int main(int argc, char** argv) {
  return RunSimulator(argc, argv, stdout, nullptr, stderr);
}
