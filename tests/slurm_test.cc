// Runs of the simulator made as the tasks of a Slurm job array on a real
// cluster, compared with the same runs made directly.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/slurmutil.h"
#include "tests/testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::RunProgram;
using testutil::Slurp;

// Submits one small job array, waits for its tasks to end, then repeats each task's run directly
// with the same options and compares the two result directories file by file. Both sets of runs
// live under the fixture's temporary directory, in run/k and direct/k, so index k ties a task to
// its direct twin and to its seed.
class SlurmArray : public testutil::SlurmTest {};

// The README's recipe in small: task k makes run k, seed 1+k, in run/k.
TEST_F(SlurmArray, TasksMakeTheSameRunsAsDirectOnes) {
  // Must equal the size of the --array range below: WaitForArray returns only when exactly this
  // many tasks have ended, and otherwise times out.
  constexpr int kTasks = 4;
  fs::path here = fs::current_path();
  std::ofstream(here / "lotto.sbatch") << "#!/bin/bash\n"
                                          "#SBATCH --job-name=rekey-test\n"
                                          "#SBATCH --array=0-3\n"
                                          "#SBATCH --ntasks=1\n"
                                          "#SBATCH --output=run-%a.log\n"
                                          "mkdir -p \"run/$SLURM_ARRAY_TASK_ID\" && "
                                          "cd \"run/$SLURM_ARRAY_TASK_ID\" || exit 1\n"
                                          "exec \"" PROGETTO_BIN
                                          "\" -n 64 -r 4 -s $((1 + SLURM_ARRAY_TASK_ID))"
                                          " > /dev/null\n";
  std::string err;
  std::string job = cluster().Submit("lotto.sbatch", here.string(), &err);
  ASSERT_FALSE(job.empty()) << err;
  auto tasks = cluster().WaitForArray(job, kTasks, std::chrono::seconds(120), &err);
  ASSERT_TRUE(tasks) << err;

  for (int k = 0; k < kTasks; ++k) {
    SCOPED_TRACE("task " + std::to_string(k));
    // WaitForArray also returns tasks that failed or were cancelled, so success is checked here.
    EXPECT_EQ((*tasks)[k].state, "COMPLETED");
    EXPECT_EQ((*tasks)[k].exit_code, "0:0");
    EXPECT_TRUE(fs::exists(here / ("run-" + std::to_string(k) + ".log")));

    fs::path direct = here / "direct" / std::to_string(k);
    fs::create_directories(direct);
    auto r = RunProgram({PROGETTO_BIN, "-n", "64", "-r", "4", "-s", std::to_string(1 + k)},
                        direct.string());
    ASSERT_EQ(r.status, 0);
    fs::path run = here / "run" / std::to_string(k);
    // Without this, a direct run that wrote nothing would leave the loop below nothing to compare.
    ASSERT_TRUE(fs::exists(direct / "totale.dat"));
    int files = 0;
    for (const auto& entry : fs::directory_iterator(direct)) {
      SCOPED_TRACE(entry.path().filename().string());
      EXPECT_EQ(Slurp((run / entry.path().filename()).string()), Slurp(entry.path().string()));
      ++files;
    }
    // The loop sees only names from the direct run; the count exposes extra files in the task's
    // directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(run), fs::directory_iterator()), files);
  }
  // Each task took its own seed from its index.
  EXPECT_NE(Slurp((here / "run/0/revocati.dat").string()),
            Slurp((here / "run/1/revocati.dat").string()));
}

}  // namespace
