// scripts/slurm-local: what it refuses to touch, and that stop ends exactly
// the cluster it is given, with that cluster's jobs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/slurmutil.h"
#include "tests/testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::RunProgram;

const std::string kScript = SOURCE_DIR "/scripts/slurm-local";

// Runs the script with `args`, without a cluster named by the environment.
testutil::RunResult SlurmLocal(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/env", "-u", "SLURM_LOCAL_DIR", kScript});
  return RunProgram(args, "/");
}

// Whether process `pid` is gone (a zombie waiting for init counts as gone).
bool Gone(const std::string& pid) {
  std::string stat = testutil::Slurp("/proc/" + pid + "/stat");
  size_t end = stat.rfind(')');
  return end == std::string::npos || stat.compare(end, 3, ") Z") == 0;
}

TEST(LocalClusterScript, RefusesWhatItMustNotTouch) {
  testutil::TempDir tmp;
  std::string foreign = tmp / "results";
  fs::create_directory(foreign);
  std::ofstream(foreign + "/keep.dat") << "1\n";
  std::string missing = tmp / "missing";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"no command", {}, 2},
      {"unknown command", {"restart"}, 2},
      {"too many arguments", {"start", "a", "b"}, 2},
      {"a path that slurm.conf cannot hold", {"start", tmp / "my cluster"}, 2},
      {"stop without a cluster named", {"stop"}, 2},
      {"start into a directory in use", {"start", foreign}, 1},
      {"stop of a directory it did not make", {"stop", foreign}, 1},
      {"stop where nothing is", {"stop", missing}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SlurmLocal(c.args).status, c.status);
  }
  EXPECT_TRUE(fs::exists(foreign + "/keep.dat"));
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(tmp / "my cluster"));
}

// A second cluster beside the one ctest started: its job running, stopped.
class SlurmLocal : public testutil::SlurmTest {};

TEST_F(SlurmLocal, StopEndsItsJobsAndDaemonsOnly) {
  fs::path dir = fs::current_path() / "cluster";
  auto started = RunProgram({kScript, "start", dir.string()}, "/");
  ASSERT_EQ(started.status, 0);
  EXPECT_NE(started.out.find("SLURM_CONF=" + (dir / "slurm.conf").string() + ";"),
            std::string::npos)
      << started.out;
  std::vector<std::string> pids;
  for (const std::string& line : testutil::Lines((dir / "slurm-local.pids").string())) {
    pids.push_back(line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1));
  }
  ASSERT_EQ(pids.size(), 3u);
  fs::path runtime = testutil::Lines((dir / "runtime").string()).at(0);
  ASSERT_TRUE(fs::is_directory(runtime));

  testutil::SlurmCluster own(dir);
  std::ofstream("job.sh") << "#!/bin/bash\necho $$ > job.pid\nexec sleep 300\n";
  std::string err;
  ASSERT_FALSE(own.Submit("job.sh", fs::current_path().string(), &err).empty()) << err;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists("job.pid") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string job_pid = testutil::Lines("job.pid").at(0);  // the job's shell, then sleep
  ASSERT_FALSE(Gone(job_pid));

  EXPECT_EQ(RunProgram({kScript, "stop", dir.string()}, "/").status, 0);
  EXPECT_TRUE(Gone(job_pid));
  for (const std::string& pid : pids) EXPECT_TRUE(Gone(pid)) << pid;
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(runtime));
  // The cluster that the other tests use runs on.
  EXPECT_EQ(RunProgram({kScript, "status", cluster().dir().string()}, "/").status, 0);
}

}  // namespace
