// campagna: experiment campaigns of the simulator, kept in an SQLite
// database.  Reports go to standard output, messages to standard error;
// the command line is read by the library (campagna/commands.h).
#include <cstdio>

#include "campagna/commands.h"

int main(int argc, char** argv) { return RunCampagna(argc, argv, stdout, stderr); }
