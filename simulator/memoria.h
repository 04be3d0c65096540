// The memory a run needs and the memory the process may take, compared
// before anything large is allocated: a run that cannot fit ends at once with
// the out-of-memory message instead of allocating for minutes until the
// system's out-of-memory killer ends it, or another process, without a word.
//
// The estimate is a floor, not a forecast: it counts only what every run of
// those settings must hold at once -- the two user arrays, the Classic LKH
// tree with every user as a leaf, the revoked list -- so that a run refused
// surely cannot fit, while a run let through may still run out later (then it
// ends with the same message when an allocation fails).
#ifndef SIMULATOR_MEMORIA_H_
#define SIMULATOR_MEMORIA_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "simulator/ambiente.h"

// The inline entries of the records of the SD tree's users in a run of
// settings `ambiente`: a user holds about one key per level of the subset
// tree of the cover, whose leaves are at most 2t - 1 for t revocations, up to
// as many as a Classic LKH user's record holds.
int SubsetTreeInlineKeys(const enviroment& ambiente);

// Bytes that a run of `numerofoglie` SD-tree leaves and settings `ambiente`
// holds at least, once its key trees are built.
uint64_t EstimatedPeakBytes(const enviroment& ambiente, int32_t numerofoglie);

// Where the memory the process may take is read.
struct MemorySources {
  std::string meminfo = "/proc/meminfo";
  std::string self_cgroup = "/proc/self/cgroup";
  std::string cgroup_root = "/sys/fs/cgroup";
  bool rlimits = true;  // the address-space and data-segment limits too
};

// The bytes the process may still take: the least of the memory available
// on the machine (MemAvailable and SwapFree of meminfo), what the limits on
// its address space and data segment leave beyond what it already uses, and
// what the memory.max of its cgroup v2 and of each cgroup above it leaves
// beyond their memory.current.  Nullopt when none of them can be read.
std::optional<uint64_t> MemoryAllowed(const MemorySources& sources = {});

// The bytes of MemAvailable plus SwapFree in the text of a meminfo file;
// nullopt without MemAvailable.
std::optional<uint64_t> MeminfoAvailable(std::string_view meminfo);

#endif  // SIMULATOR_MEMORIA_H_
