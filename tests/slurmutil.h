// Helpers for tests that submit jobs to a real Slurm cluster: finding the
// cluster that ctest's fixture started (tests/slurm-cluster, over
// scripts/slurm-local), submitting a batch script, and waiting, within a
// bound, until every task of a job array has ended.
//
// Test suites that use them derive from SlurmTest and are named "Slurm...":
// ctest gives exactly those suites the cluster.
#ifndef TESTS_SLURMUTIL_H_
#define TESTS_SLURMUTIL_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/testutil.h"

namespace testutil {

// How one task of a job array ended, as the controller reports it.
struct SlurmTask {
  std::string state;      // COMPLETED, FAILED, CANCELLED, TIMEOUT, ...
  std::string exit_code;  // "status:signal", "0:0" for a clean end
};

class SlurmCluster {
 public:
  // The cluster in $SLURM_LOCAL_DIR, or nothing, with what the test should
  // say instead in *why.
  static std::optional<SlurmCluster> Find(std::string* why) {
    const char* dir = std::getenv("SLURM_LOCAL_DIR");
    if (dir == nullptr || *dir == '\0') {
      *why =
          "no Slurm cluster: SLURM_LOCAL_DIR is not set (ctest starts one; by hand, "
          "eval \"$(scripts/slurm-local start)\")";
      return std::nullopt;
    }
    std::filesystem::path path(dir);
    if (std::filesystem::exists(path / "env")) return SlurmCluster(path);
    std::string reason = Slurp((path / "unavailable").string());
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    *why = "no Slurm cluster in " + path.string() + ": " +
           (reason.empty() ? "it did not start (see the output of slurm_cluster_start)" : reason);
    return std::nullopt;
  }

  // Runs a client command (sbatch, squeue, scontrol, scancel) of this
  // cluster in directory `cwd`.
  RunResult Client(std::vector<std::string> args, const std::string& cwd = "/") const {
    args.insert(args.begin(), {"/usr/bin/env", "SLURM_CONF=" + (dir_ / "slurm.conf").string()});
    return RunProgram(args, cwd);
  }

  // Submits batch script `script` from directory `cwd` (where its jobs
  // start); returns the job id, or an empty string with sbatch's output in
  // *err.
  std::string Submit(const std::string& script, const std::string& cwd, std::string* err) const {
    RunResult r = Client({"sbatch", "--parsable", script}, cwd);
    std::string id = r.out.substr(0, r.out.find_first_not_of("0123456789"));
    if (r.status != 0 || id.empty()) {
      *err = "sbatch exited " + std::to_string(r.status) + ": " + r.out;
      return "";
    }
    return id;
  }

  // Waits until all `tasks` tasks of job array `job` have ended, polling the
  // controller, for at most `limit`.  Returns the tasks by index; on time
  // out, cancels the job and returns nothing, with the job's last state in
  // *err.  Finished jobs stay listed for MinJobAge (300 s), which the wait
  // never exceeds.
  std::optional<std::map<int, SlurmTask>> WaitForArray(const std::string& job, int tasks,
                                                       std::chrono::seconds limit,
                                                       std::string* err) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string last;
    for (;;) {
      RunResult r = Client({"scontrol", "-o", "show", "job", job});
      last = r.out;
      std::map<int, SlurmTask> ended;
      std::istringstream lines(r.out);
      for (std::string line; std::getline(lines, line);) {
        std::string index = Field(line, "ArrayTaskId");
        SlurmTask task{Field(line, "JobState"), Field(line, "ExitCode")};
        // A pending rest of the array shows as one line with a range.
        if (index.empty() || index.find_first_not_of("0123456789") != std::string::npos) continue;
        if (IsFinal(task.state)) ended[std::stoi(index)] = task;
      }
      if (r.status == 0 && static_cast<int>(ended.size()) == tasks) return ended;
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    Client({"scancel", job});
    *err = "job " + job + " did not end within " + std::to_string(limit.count()) +
           " s; cancelled.  Last state:\n" + last;
    return std::nullopt;
  }

  // The cluster that scripts/slurm-local started in `dir`.
  explicit SlurmCluster(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }

 private:

  // The value of " name=value" in a line of `scontrol -o`.
  static std::string Field(const std::string& line, const std::string& name) {
    std::string key = name + "=";
    size_t at = 0;
    while ((at = line.find(key, at)) != std::string::npos) {
      if (at == 0 || line[at - 1] == ' ') {
        size_t start = at + key.size();
        return line.substr(start, line.find(' ', start) - start);
      }
      at += key.size();
    }
    return "";
  }

  static bool IsFinal(const std::string& state) {
    for (const char* final_state : {"COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "NODE_FAIL",
                                    "PREEMPTED", "BOOT_FAIL", "DEADLINE", "OUT_OF_MEMORY"}) {
      if (state == final_state) return true;
    }
    return false;
  }

  std::filesystem::path dir_;
};

// A test that needs the cluster: it runs in a fresh temporary directory
// (under /tmp, which slurmd can reach) with `cluster()` at hand.  Where this
// machine runs no cluster the test is skipped with the reason, except under
// CI=true, where the cluster is required and its absence fails the test.
class SlurmTest : public InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    std::string why;
    cluster_ = SlurmCluster::Find(&why);
    if (cluster_) return;
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << why;
    GTEST_SKIP() << why;
  }
  const SlurmCluster& cluster() const { return *cluster_; }

 private:
  std::optional<SlurmCluster> cluster_;
};

}  // namespace testutil

#endif  // TESTS_SLURMUTIL_H_
