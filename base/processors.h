// How many processors this process may run on: the size of its CPU
// affinity set (what taskset, cgroups' cpusets and Slurm's bindings leave
// it), else the processors online.
#ifndef BASE_PROCESSORS_H_
#define BASE_PROCESSORS_H_

// At least 1.
int AvailableProcessors();

#endif  // BASE_PROCESSORS_H_
