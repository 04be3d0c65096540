#include "campagna/executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>

#include "tests/testutil.h"

namespace {

using testutil::TempDir;

Launch Shell(const std::string& script) {
  Launch launch;
  launch.argv = {"/bin/sh", "-c", script};
  return launch;
}

// Waits for every process and returns their ends by tag.
std::map<int64_t, ProcessEnd> WaitAll(Executor& executor) {
  std::map<int64_t, ProcessEnd> ends;
  std::vector<ProcessEnd> ended;
  while (executor.running() > 0) {
    ended.clear();
    executor.Wait(-1, &ended);
    for (ProcessEnd& e : ended) ends[e.tag] = std::move(e);
  }
  return ends;
}

TEST(Executor, RunsProcessesAtOnceAndTellsHowEachEnded) {
  TempDir dir;
  Executor executor(16);
  std::string error;
  Launch in_dir = Shell("pwd; echo \"$REKEY_THREADS\" >&2");
  in_dir.directory = dir.path().string();
  in_dir.environment = {"REKEY_THREADS=1"};
  ASSERT_TRUE(executor.Start(1, in_dir, &error)) << error;
  ASSERT_TRUE(executor.Start(2, Shell("echo partial; exit 3"), &error));
  ASSERT_TRUE(executor.Start(3, Shell("kill -TERM $$"), &error));
  // A big output, written with carriage returns like the simulator's
  // progress lines, is drained as it comes: only its tail is kept.
  ASSERT_TRUE(executor.Start(
      4, Shell("head -c 3000000 /dev/zero | tr '\\0' '\\r'; echo end"), &error));
  ASSERT_TRUE(executor.Start(5, Shell("read line; echo \"[$line]\""), &error));
  EXPECT_EQ(executor.running(), 5u);
  auto ends = WaitAll(executor);
  ASSERT_EQ(ends.size(), 5u);
  EXPECT_EQ(ends[1].exit_status, 0);
  // The tail of "DIR\n1\n", 16 bytes at most.
  const std::string expected = dir.path().string() + "\n1\n";
  EXPECT_EQ(ends[1].output,
            expected.substr(expected.size() - std::min<size_t>(16, expected.size())));
  EXPECT_EQ(ends[2].exit_status, 3);
  EXPECT_EQ(ends[2].output, "partial\n");
  EXPECT_EQ(ends[3].exit_status, std::nullopt);
  EXPECT_EQ(ends[3].signal, SIGTERM);
  EXPECT_EQ(ends[4].output, std::string(12, '\r') + "end\n");
  EXPECT_EQ(ends[5].output, "[]\n");  // standard input is /dev/null
  for (const auto& [tag, end] : ends) EXPECT_GE(end.seconds, 0) << tag;
}

TEST(Executor, APathThatCannotRunIsAStartError) {
  TempDir dir;
  Executor executor;
  std::string error;
  Launch launch;
  launch.argv = {(dir / "missing")};
  EXPECT_FALSE(executor.Start(1, launch, &error));
  EXPECT_EQ(error, "No such file or directory");
  launch.argv = {dir.path().string()};
  EXPECT_FALSE(executor.Start(1, launch, &error));
  Launch elsewhere = Shell("true");
  elsewhere.directory = dir / "missing";
  EXPECT_FALSE(executor.Start(1, elsewhere, &error));
  EXPECT_EQ(executor.running(), 0u);
  Launch searched;
  searched.argv = {"sh", "-c", "exit 4"};
  searched.search_path = true;
  ASSERT_TRUE(executor.Start(1, searched, &error)) << error;
  EXPECT_EQ(WaitAll(executor)[1].exit_status, 4);
}

// An interrupting signal is noticed in Wait, which returns false with the
// processes still running; KillAll ends them and their own children.
TEST(Executor, InterruptionStopsTheWaitAndKillAllEndsTheProcesses) {
  TempDir dir;
  Executor executor;
  std::string error;
  // The child starts a grandchild in its process group and waits.
  const std::string marker = dir / "survived";
  ASSERT_TRUE(
      executor.Start(1, Shell("(sleep 1; touch '" + marker + "') & sleep 30"), &error));
  {
    Interruption interruption;
    EXPECT_EQ(interruption.Received(), 0);
    std::raise(SIGINT);  // blocked: pending until the wait
    EXPECT_EQ(interruption.Received(), SIGINT);
    std::vector<ProcessEnd> ended;
    EXPECT_FALSE(executor.Wait(-1, &ended, &interruption));
    EXPECT_TRUE(ended.empty());
    EXPECT_EQ(executor.running(), 1u);
    executor.KillAll();
    EXPECT_EQ(executor.running(), 0u);
  }
  usleep(1500000);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
