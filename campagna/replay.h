// The simulator's library run as a program, without its binary: a command
// line handed to RunSimulator in a child process, in a directory of its
// own, writing its result files there.  ingest makes a run's first round
// again this way.  Kept in a file of its own, apart from campagna's own
// names for the settings (sweep.h), which the simulator's headers do not
// share.
#ifndef CAMPAGNA_REPLAY_H_
#define CAMPAGNA_REPLAY_H_

#include <string>
#include <vector>

// Runs the simulator on the command line `args` (args[0] its name) in the
// directory `dir`, in a child process, on one thread, its output thrown
// away.  Returns false with the reason in *error when the child could not be
// made or was killed; else *status is the simulator's exit status.
// REQUIRES: this process runs one thread.
bool SimulateInChild(std::vector<std::string> args, const std::string& dir, int* status,
                     std::string* error);

#endif  // CAMPAGNA_REPLAY_H_
