// campagna's command line: one table of subcommands (name, help line, the
// options each takes, what it does), read with CLI11, and the entry point
// that the program's main and the tests call.
#ifndef CAMPAGNA_COMMANDS_H_
#define CAMPAGNA_COMMANDS_H_

#include <cstdio>

// Runs the command line `argv` (argv[0] is the program's name, argv[argc]
// null) as the program campagna does: reports and accounts go to `out`,
// messages to `err` ("campagna: ...\n"), the progress line too when `err` is
// a terminal.  Returns campagna's exit status (0 success, 1 failure or
// failed runs, 2 usage error, 128 + a signal that stopped a campaign).
// Prints every failure itself and throws nothing.
int RunCampagna(int argc, char** argv, std::FILE* out, std::FILE* err);

#endif  // CAMPAGNA_COMMANDS_H_
