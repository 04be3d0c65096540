/*
 * Checks SubprocessSet and RunSubprocess against real programs, mostly short shell scripts whose
 * effects can be read back. Where a script starts a background process, it prints that process's
 * pid, which comes back in the captured output and is then polled to see whether the process died
 * or went on. The sleeps last 60 seconds, far longer than the bounds checked, so a missed kill or
 * a stalled reader shows up as a failure. Pids taken from a set must be read while its processes
 * run, since KillAll and the destructor empty it.
 */
#include "base/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "tests/testutil.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testutil::ProcessRuns;

// Waits up to five seconds for `pid` to end.
bool Ends(pid_t pid) {
  // The pids passed here belong to grandchildren of this process, which waitpid cannot wait for,
  // so their end has to be polled.
  const auto deadline = steady_clock::now() + std::chrono::seconds(5);
  while (ProcessRuns(pid)) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// With -c, the word after the script becomes $0. The final "sh" fills that place, so arguments a
// test appends to argv arrive as $1, $2 and so on.
SubprocessCommand Shell(const std::string& script) {
  SubprocessCommand command;
  command.argv = {"/bin/sh", "-c", script, "sh"};
  return command;
}

TEST(Subprocess, ArgumentsDirectoryEnvironmentAndStatusAsGiven) {
  testutil::TempDir dir;
  // printf repeats its format for each argument, so every argument shows up closed by a bar, and
  // an empty one as two bars in a row.
  SubprocessCommand command =
      Shell("printf '%s|' \"$@\"; pwd; echo \"$REKEY_PROBE\"; echo to-err >&2; exit 3");
  command.argv.insert(command.argv.end(), {"a b", "", "$HOME", "*"});
  command.directory = dir.path().string();
  command.environment = {"REKEY_PROBE=value"};
  SubprocessEnd end;
  std::string error;
  ASSERT_TRUE(RunSubprocess(command, &end, &error)) << error;
  // "$HOME" and "*" come back unexpanded, which shows that no shell touched the arguments on the
  // way. "to-err" comes last because both streams share one pipe and so keep the order of writing.
  EXPECT_EQ(end.output, "a b||$HOME|*|" + dir.path().string() + "\nvalue\nto-err\n");
  EXPECT_EQ(end.exit_status, 3);
  EXPECT_FALSE(end.signal);

  command.separate_error = true;
  ASSERT_TRUE(RunSubprocess(command, &end, &error)) << error;
  EXPECT_EQ(end.error_output, "to-err\n");
  EXPECT_EQ(end.output.find("to-err"), std::string::npos);
}

TEST(Subprocess, AProgramThatCannotStartIsNotStarted) {
  // One case for each way a start can fail: no such file, a file without execute permission, a
  // directory that cannot be entered, and a name that PATH does not hold.
  const struct {
    std::vector<std::string> argv;
    std::string directory;
    bool search_path;
  } cases[] = {
      {{"/nonexistent/program"}, "", false},
      {{"/etc/passwd"}, "", false},  // not executable
      {{"/bin/true"}, "/nonexistent/dir", false},
      {{"no-such-program-anywhere"}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    SubprocessSet set;
    SubprocessCommand command;
    command.argv = c.argv;
    command.directory = c.directory;
    command.search_path = c.search_path;
    std::string error;
    EXPECT_FALSE(set.Start(0, command, &error));
    EXPECT_FALSE(error.empty());
    // A failed start must leave no entry behind, or a loop on running() would wait for a process
    // that does not exist.
    EXPECT_EQ(set.running(), 0u);
  }
  // The counterpart of the last case: a bare name that PATH does hold starts, so the failure above
  // came from the name and not from the search.
  SubprocessCommand found;
  found.argv = {"true"};
  found.search_path = true;
  SubprocessEnd end;
  std::string error;
  ASSERT_TRUE(RunSubprocess(found, &end, &error)) << error;
  EXPECT_EQ(end.exit_status, 0);
}

TEST(Subprocess, TimeLimitKillsTheWholeGroup) {
  SubprocessSet set;
  // The background sleep's pid is printed first; the second sleep then keeps the shell alive until
  // the limit passes.
  SubprocessCommand command = Shell("sleep 60 & echo $!; sleep 60");
  command.time_limit = milliseconds(300);
  std::string error;
  ASSERT_TRUE(set.Start(7, command, &error)) << error;
  std::vector<SubprocessEnd> ended;
  while (ended.empty()) set.Wait(-1, &ended);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].tag, 7);
  EXPECT_TRUE(ended[0].timed_out);
  EXPECT_EQ(ended[0].signal, SIGKILL);
  EXPECT_LT(ended[0].seconds, 10);
  // What was written before the kill is still reported. The pid is that of the background sleep,
  // which ends in time only if the kill reached the group and not just the shell.
  EXPECT_TRUE(Ends(std::stoi(ended[0].output)));
}

TEST(Subprocess, AGrandchildHoldingThePipeStallsNothing) {
  // The shell exits at once; the sleep it leaves behind keeps the pipe open.
  SubprocessEnd end;
  std::string error;
  const auto start = steady_clock::now();
  ASSERT_TRUE(RunSubprocess(Shell("sleep 60 & echo $!"), &end, &error)) << error;
  // A reader that waited for the pipe to close would be held here for the sleep's 60 seconds.
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(end.exit_status, 0);
  EXPECT_TRUE(Ends(std::stoi(end.output)));
}

TEST(Subprocess, KeepGroupLeavesWhatTheProgramStartedRunning) {
  // A script that starts a daemon and leaves: the daemon goes on.
  SubprocessCommand command = Shell("sleep 60 > /dev/null 2>&1 & echo $!");
  // The daemon's output goes to /dev/null, so it holds no end of the pipe and reading can finish
  // as soon as the shell exits.
  command.keep_group = true;
  SubprocessEnd end;
  std::string error;
  ASSERT_TRUE(RunSubprocess(command, &end, &error)) << error;
  const pid_t daemon = std::stoi(end.output);
  EXPECT_TRUE(ProcessRuns(daemon));
  // The set no longer follows the daemon, so the test has to end it itself.
  kill(daemon, SIGKILL);
  EXPECT_TRUE(Ends(daemon));
}

// Run without a shell, so that the pid the set reports is the sleeping program's own. With
// own_group false only that pid is killed, and a sleep started by a shell could outlive it.
SubprocessCommand Sleep() {
  SubprocessCommand command;
  command.argv = {"/bin/sleep", "60"};
  return command;
}

TEST(Subprocess, TheProgramDiesWithItsParentEvenBySigkill) {
  for (bool own_group : {true, false}) {
    SCOPED_TRACE(own_group ? "own group" : "the parent's group");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t parent = fork();
    ASSERT_GE(parent, 0);
    // The forked copy plays the parent. It leaves by _exit or by the signal, so the set's
    // destructor never runs there and cannot be what kills the program.
    if (parent == 0) {
      close(fds[0]);
      SubprocessSet set;
      SubprocessCommand command = Sleep();
      command.own_group = own_group;
      std::string error;
      if (!set.Start(0, command, &error)) _exit(1);
      const pid_t pid = set.pids()[0];
      if (write(fds[1], &pid, sizeof(pid)) != sizeof(pid)) _exit(1);
      pause();
      _exit(0);
    }
    // With this copy of the write end closed, the read below returns 0 instead of blocking when
    // the forked process exits without starting anything.
    close(fds[1]);
    pid_t child = -1;
    ASSERT_EQ(read(fds[0], &child, sizeof(child)), static_cast<ssize_t>(sizeof(child)));
    close(fds[0]);
    ASSERT_TRUE(ProcessRuns(child));
    kill(parent, SIGKILL);
    // Reaping the parent makes sure it is dead before the wait for its program begins.
    waitpid(parent, nullptr, 0);
    EXPECT_TRUE(Ends(child));
  }
}

// This process's standard input, output and error pointed at the files "in"
// (holding `input`), "out" and "err" of `dir` for the object's life.
class RedirectedStreams {
 public:
  RedirectedStreams(const std::filesystem::path& dir, const std::string& input) {
    std::ofstream(dir / "in") << input;
    // Text still buffered from before would otherwise be written into the "out" file after the
    // switch.
    std::fflush(nullptr);
    const char* names[] = {"in", "out", "err"};
    for (int fd = 0; fd < 3; ++fd) {
      saved_[fd] = dup(fd);
      const int file = open((dir / names[fd]).c_str(),
                            fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(file, fd);
      close(file);
    }
  }
  ~RedirectedStreams() {
    // Flushes while the descriptors still point at the files, so that text buffered during the
    // object's life does not reach the restored streams.
    std::fflush(nullptr);
    for (int fd = 0; fd < 3; ++fd) {
      dup2(saved_[fd], fd);
      close(saved_[fd]);
    }
  }
  RedirectedStreams(const RedirectedStreams&) = delete;
  RedirectedStreams& operator=(const RedirectedStreams&) = delete;

 private:
  int saved_[3] = {-1, -1, -1};
};

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Subprocess, InheritedStreamsAreThisProcesss) {
  testutil::TempDir dir;
  SubprocessCommand command = Shell("cat; echo out; echo err >&2; exit 4");
  command.inherit_streams = true;
  command.separate_error = true;  // no effect
  SubprocessEnd end;
  std::string error;
  bool started = false;
  {
    RedirectedStreams streams(dir.path(), "input\n");
    // The result is only stored here and asserted after the block, because a failure message
    // printed inside it would land in the redirected files.
    started = RunSubprocess(command, &end, &error);
  }
  ASSERT_TRUE(started) << error;
  EXPECT_EQ(end.exit_status, 4);
  EXPECT_EQ(end.output, "");
  EXPECT_EQ(end.error_output, "");
  // cat copies the input to its end before the echo runs, which fixes the order of the two lines.
  EXPECT_EQ(Slurp(dir.path() / "out"), "input\nout\n");
  EXPECT_EQ(Slurp(dir.path() / "err"), "err\n");
}

// In a group of its own a program takes the signals as programs expect
// them; in this process's group it keeps what this process ignores (nohup's
// SIGHUP), as a shell's command does.
TEST(Subprocess, OwnGroupOrThisProcesssJob) {
  struct sigaction ignore, saved;
  std::memset(&ignore, 0, sizeof(ignore));
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &saved), 0);
  for (bool own_group : {true, false}) {
    SCOPED_TRACE(own_group ? "own group" : "this process's group");
    // Its pid, its group, and the signals it ignores (hex, SIGHUP bit 0).
    SubprocessCommand command = Shell(
        "echo $$; cut -d' ' -f5 /proc/$$/stat; sed -n 's/^SigIgn:[[:space:]]*//p' "
        "/proc/$$/status");
    command.own_group = own_group;
    SubprocessEnd end;
    std::string error;
    ASSERT_TRUE(RunSubprocess(command, &end, &error)) << error;
    std::istringstream lines(end.output);
    pid_t pid = 0, group = 0;
    std::string ignored;
    lines >> pid >> group >> ignored;
    ASSERT_FALSE(ignored.empty()) << end.output;
    EXPECT_EQ(group, own_group ? pid : getpgrp());
    // Only the lowest bit is compared, so other signals that happen to be ignored do not matter: a
    // mask ending in 1 gives 1, one ending in 0 gives 0.
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 1, own_group ? 0u : 1u);
  }
  sigaction(SIGHUP, &saved, nullptr);
}

// A program in this process's group is killed alone: at its time limit, by
// KillAll and by the destructor (this process, in the same group, goes on).
TEST(Subprocess, InThisProcesssGroupOnlyTheProgramIsKilled) {
  SubprocessCommand command = Sleep();
  command.own_group = false;
  command.time_limit = milliseconds(200);
  SubprocessEnd end;
  std::string error;
  ASSERT_TRUE(RunSubprocess(command, &end, &error)) << error;
  EXPECT_TRUE(end.timed_out);
  EXPECT_EQ(end.signal, SIGKILL);

  // Without a limit, only KillAll and the destructor can end the sleeps that follow.
  command.time_limit = milliseconds(0);
  std::vector<pid_t> pids;
  {
    SubprocessSet set;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(set.Start(i, command, &error)) << error;
    pids = set.pids();
    EXPECT_EQ(getpgid(pids[0]), getpgrp());
    set.KillAll();
    EXPECT_EQ(set.running(), 0u);
    // The set can be used again after KillAll; this third process is left for the destructor.
    ASSERT_TRUE(set.Start(2, command, &error)) << error;
    pids.push_back(set.pids()[0]);
  }
  // No polling is needed: KillAll and the destructor reap what they kill before they return.
  for (pid_t pid : pids) EXPECT_FALSE(ProcessRuns(pid));
}

TEST(Subprocess, KillAllAndTheDestructorLeaveNothingRunning) {
  std::vector<pid_t> pids;
  {
    SubprocessSet set;
    std::string error;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(set.Start(i, Shell("sleep 60"), &error));
    pids = set.pids();
    ASSERT_EQ(pids.size(), 3u);
    std::vector<SubprocessEnd> ended;
    // A wait that runs out of time is not an interruption, so it returns true with nothing
    // appended.
    EXPECT_TRUE(set.Wait(10, &ended));
    EXPECT_TRUE(ended.empty());
  }
  for (pid_t pid : pids) EXPECT_FALSE(ProcessRuns(pid));
}

TEST(Subprocess, TailAndResourceLimits) {
  SubprocessSet set(10);
  std::string error;
  ASSERT_TRUE(set.Start(0, Shell("seq 1 100000"), &error));
  std::vector<SubprocessEnd> ended;
  while (ended.empty()) set.Wait(-1, &ended);
  // Exactly ten bytes: "100000" and its newline take seven, and the other three are the end of the
  // line "99999".
  EXPECT_EQ(ended[0].output, "99\n100000\n");

  testutil::TempDir dir;
  SubprocessCommand command = Shell("head -c 5000 /dev/zero > big; echo $?");
  command.directory = dir.path().string();
  command.limits = {{RLIMIT_FSIZE, 1000}};
  SubprocessEnd end;
  ASSERT_TRUE(RunSubprocess(command, &end, &error));
  // head inherits the limit through the shell, cannot write 5000 bytes under a limit of 1000, and
  // reports failure in $?. The shell itself goes on, and its echo succeeds, hence exit status 0.
  EXPECT_NE(end.output, "0\n");  // the write past the limit failed, nothing killed
  EXPECT_EQ(end.exit_status, 0);
}

}  // namespace
