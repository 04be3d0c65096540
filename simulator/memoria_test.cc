#include "simulator/memoria.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "simulator/errore.h"
#include "simulator/main.h"
#include "simulator/riassunto.h"
#include "tests/testutil.h"

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(MeminfoAvailable, AddsFreeSwapToTheAvailableMemory) {
  struct Case {
    const char* text;
    std::optional<uint64_t> bytes;
  } cases[] = {
      {"MemTotal:       24000000 kB\nMemAvailable:   22317968 kB\nSwapFree:       1000 kB\n",
       (uint64_t{22317968} + 1000) * 1024},
      {"MemAvailable: 5 kB", uint64_t{5} * 1024},  // no swap line, no newline
      {"MemFree:        100 kB\nSwapFree:       1000 kB\n", std::nullopt},
      {"MemAvailableX:  100 kB\n", std::nullopt},  // another field's name
      {"MemAvailable:   lots\n", std::nullopt},
      {"MemAvailable: 7kB\n", uint64_t{7} * 1024},  // the digits, whatever follows
      {"MemAvailable: 007 kB\n", uint64_t{7} * 1024},
      {"MemAvailable: +5 kB\n", std::nullopt},
      {"MemAvailable: -5 kB\n", std::nullopt},
      {"MemAvailable:\t5 kB\n", std::nullopt},
      {"MemAvailable: 18446744073709551616 kB\n", std::nullopt},  // past 64 bits
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MeminfoAvailable(c.text), c.bytes);
  }
}

using MemoryAllowedFrom = testutil::InTempDir;

void Write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// The least of the machine's memory and of what every cgroup on the
// process's path leaves; what cannot be read does not count.
TEST_F(MemoryAllowedFrom, TheLeastOfTheMachineAndEveryCgroupAbove) {
  const std::string root = std::filesystem::current_path().string();
  MemorySources sources;
  sources.meminfo = root + "/meminfo";
  sources.self_cgroup = root + "/cgroup";
  sources.cgroup_root = root + "/fs";
  sources.rlimits = false;
  EXPECT_EQ(MemoryAllowed(sources), std::nullopt);  // nothing to read

  Write(sources.meminfo, "MemAvailable:   8388608 kB\n");  // 8 GiB
  EXPECT_EQ(MemoryAllowed(sources), 8 * kGiB);

  Write(sources.self_cgroup, "1:name=systemd:/x\n0::/a/b\n");
  Write(root + "/fs/a/b/memory.max", "max\n");
  EXPECT_EQ(MemoryAllowed(sources), 8 * kGiB);  // no limit on the path

  Write(root + "/fs/a/memory.max", std::to_string(3 * kGiB) + "\n");
  Write(root + "/fs/a/memory.current", std::to_string(kGiB) + "\n");
  EXPECT_EQ(MemoryAllowed(sources), 2 * kGiB);  // the parent's room

  Write(root + "/fs/a/b/memory.max", std::to_string(kGiB) + "\n");
  Write(root + "/fs/a/b/memory.current", std::to_string(kGiB / 4) + "\n");
  EXPECT_EQ(MemoryAllowed(sources), 3 * kGiB / 4);  // the child's, smaller

  Write(root + "/fs/a/b/memory.current", std::to_string(2 * kGiB) + "\n");
  EXPECT_EQ(MemoryAllowed(sources), 0u);  // over its limit already

  // What is not a number at the start of the file counts as no limit.
  for (const char* text : {"+1\n", " 1\n", "18446744073709551616\n", ""}) {
    SCOPED_TRACE(text);
    Write(root + "/fs/a/b/memory.max", text);
    EXPECT_EQ(MemoryAllowed(sources), 2 * kGiB);  // the parent's room
  }
  Write(root + "/fs/a/b/memory.max", std::to_string(3 * kGiB) + "max\n");
  EXPECT_EQ(MemoryAllowed(sources), kGiB);  // the digits it starts with

  Write(sources.self_cgroup, "0::/\n");
  Write(root + "/fs/memory.max", std::to_string(kGiB) + "\n");
  EXPECT_EQ(MemoryAllowed(sources), kGiB);  // the root cgroup's own files
}

TEST(EstimatedPeakBytes, RefusesTwoToTheTwentyEighthUsersOnTheBenchmarkMachine) {
  enviroment ambiente;
  ambiente.numero_utenti = 1 << 28;
  // The bytes every user must hold at least: two key lists and a leaf.
  EXPECT_GT(EstimatedPeakBytes(ambiente, 1 << 28), 32 * kGiB);
  // Fewer children a node, more inner nodes; joins admit users later.
  enviroment binary = ambiente;
  binary.numerofigli = 2;
  EXPECT_GT(EstimatedPeakBytes(binary, 1 << 28), EstimatedPeakBytes(ambiente, 1 << 28));
  enviroment fewer = ambiente;
  fewer.numero_utenti = 1 << 20;
  EXPECT_LT(EstimatedPeakBytes(fewer, 1 << 28), EstimatedPeakBytes(ambiente, 1 << 28));
}

// One inline key per level of a subset tree over the largest cover, 2t - 1
// subsets for t revocations, between 2 and a Classic LKH record's.
TEST(SubsetTreeInlineKeys, TheLevelsOfTheLargestCoversTree) {
  struct Case {
    int32_t users, finale, figli;
    int keys;
  } cases[] = {
      {1 << 26, 4096, 3, 9},      // 8191 subsets: 3^8 < 8191 <= 3^9
      {1 << 24, 16384, 3, 10},    // 32767 subsets
      {1 << 22, 1 << 22, 3, 10},  // every user revoked: as many as Classic LKH's
      {1000, 64, 3, 5},           // 127 subsets
      {1000, 100, 2, 8},          // 199 subsets, 2 children
      {16, 1, 3, 2},              // one subset
      {16, 1000, 3, 4},           // no more revocations than users: 31 subsets
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.users) + " " + std::to_string(c.finale));
    enviroment ambiente;
    ambiente.numero_utenti = c.users;
    ambiente.finale = c.finale;
    ambiente.numerofigli = c.figli;
    EXPECT_EQ(SubsetTreeInlineKeys(ambiente), c.keys);
  }
}

// What an in-process run leaves: its status, its output and its result files.
struct Ending {
  int status = -1;
  std::string out;
  std::map<std::string, std::string> files;
  friend bool operator==(const Ending&, const Ending&) = default;
};

Ending RunWith(std::optional<uint64_t> allowed) {
  testutil::Argv argv({"progetto", "-n", "1000", "-t", "64", "-r", "8", "-s", "7"});
  testutil::Capture out;
  RunOptions options;
  options.memory_allowed = allowed;
  Ending ending;
  ending.status = RunSimulator(argv.argc(), argv.argv(), out.file(), nullptr, nullptr, options);
  ending.out = out.str();
  for (const char* name : nomefile) {
    if (std::filesystem::exists(name)) ending.files[name] = testutil::Slurp(name);
  }
  for (const char* name : {"riassunto.dat", "totale.dat"}) {
    if (std::filesystem::exists(name)) ending.files[name] = testutil::Slurp(name);
  }
  return ending;
}

using MemoryAtStartUp = testutil::InTempDir;

// A run that needs more than it may take ends before its first file with the
// out-of-memory message; one that fits runs exactly as if nothing were said.
TEST_F(MemoryAtStartUp, ARunThatCannotFitEndsAtOnce) {
  enviroment ambiente;  // the settings of RunWith's run
  ambiente.numero_utenti = 1000;
  ambiente.finale = 64;
  const uint64_t need = EstimatedPeakBytes(ambiente, 1024);

  const Ending free = RunWith(std::nullopt);
  ASSERT_EQ(free.status, kExitOk);
  EXPECT_EQ(RunWith(need), free);
  EXPECT_EQ(RunWith(UINT64_MAX), free);

  const Ending refused = RunWith(need - 1);
  EXPECT_EQ(refused.status, kExitFatal);
  EXPECT_EQ(refused.out, "Errore nell'allocazione della memoria, fatale\n");
  EXPECT_TRUE(refused.files.empty());  // the earlier run's files cleared, none made
}

}  // namespace
