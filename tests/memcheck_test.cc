// Memory hygiene of the built programs under valgrind's memcheck: a default
// run, a run with joins and a batch of the runner (with the simulator runs it
// starts) must show no memory error and no block definitely or indirectly
// lost.  Skipped in the sanitizer build, whose instrumentation cannot run
// under valgrind, and where valgrind is not installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace fs = std::filesystem;

namespace {

using testutil::RunProgram;
using testutil::RunResult;
using testutil::Slurp;
using testutil::TempDir;
using testutil::kAddressSanitizer;

// valgrind's path, or empty when it is not installed.
std::string Valgrind() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    fs::path path = fs::path(dir) / "valgrind";
    if (access(path.c_str(), X_OK) == 0) return path.string();
  }
  return "";
}

constexpr int kMemcheckError = 99;

// Runs `program args` under memcheck in `cwd`, following the processes it
// starts; each process writes its report to `logs`/memcheck.<pid>.
RunResult Memcheck(const std::string& program, const std::vector<std::string>& args,
                   const fs::path& cwd, const fs::path& logs) {
  std::vector<std::string> argv = {Valgrind(),
                                   "--tool=memcheck",
                                   "--error-exitcode=" + std::to_string(kMemcheckError),
                                   "--leak-check=full",
                                   "--errors-for-leak-kinds=definite,indirect",
                                   "--show-leak-kinds=definite,indirect",
                                   "--trace-children=yes",
                                   "--log-file=" + (logs / "memcheck.%p").string(),
                                   program};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, cwd.string());
}

// Every report in `logs`: no error, and nothing definitely or indirectly
// lost.  Returns how many processes reported.
int CheckReports(const fs::path& logs) {
  int processes = 0;
  for (const auto& entry : fs::directory_iterator(logs)) {
    const std::string report = Slurp(entry.path().string());
    SCOPED_TRACE(report);
    ++processes;
    EXPECT_NE(report.find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos);
    if (report.find("LEAK SUMMARY") != std::string::npos) {
      EXPECT_NE(report.find("definitely lost: 0 bytes in 0 blocks"), std::string::npos);
      EXPECT_NE(report.find("indirectly lost: 0 bytes in 0 blocks"), std::string::npos);
    } else {
      EXPECT_NE(report.find("no leaks are possible"), std::string::npos);
    }
  }
  return processes;
}

class MemcheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kAddressSanitizer) {
      GTEST_SKIP() << "the sanitizer build cannot run under valgrind";
    }
    if (Valgrind().empty()) GTEST_SKIP() << "valgrind is not installed";
    fs::create_directory(logs_.path() / "logs");
  }
  fs::path Logs() const { return logs_.path() / "logs"; }
  TempDir work_, logs_;
};

TEST_F(MemcheckTest, SimulatorRuns) {
  const std::vector<std::vector<std::string>> runs = {
      {},                            // defaults: 16 users, both schemes
      {"-n", "10", "-x", "1", "2"},  // joins
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(::testing::PrintToString(args));
    fs::remove_all(Logs());
    fs::create_directory(Logs());
    RunResult r = Memcheck(PROGETTO_BIN, args, work_.path(), Logs());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(CheckReports(Logs()), 1);
  }
}

TEST_F(MemcheckTest, RunnerBatch) {
  // The runner starts ./progetto in its working directory.
  fs::create_symlink(PROGETTO_BIN, work_.path() / "progetto");
  RunResult r =
      Memcheck(ESECUTORE_BIN, {"2", "-n", "24", "-rh", "3"}, work_.path(), Logs());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::exists(work_.path() / "riassunto.1"));
  // The runner and its two simulator runs.
  EXPECT_EQ(CheckReports(Logs()), 3);
}

}  // namespace
