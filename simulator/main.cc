#include "simulator/main.h"

int RunSimulator(int, char**, std::FILE*, RandomSource*) { return 0; }
