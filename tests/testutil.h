// Helpers for tests: a temporary working directory (and a fixture that runs
// a test inside one), running a program with an argument vector and capturing
// its standard output (and error), capturing what a FILE* receives, and
// reading result files.
#ifndef TESTS_TESTUTIL_H_
#define TESTS_TESTUTIL_H_

#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/subprocess.h"
#include "campagna/commands.h"

namespace testutil {

// Whether this build runs under AddressSanitizer, which cannot be combined
// with address-space limits or valgrind.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// A fresh directory under `base`, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& base = "/tmp") {
    std::string pattern = base + "/rekeyXXXXXX";
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;   // the signal that ended it, if any
  std::string out;  // everything written to standard output
};

// Resource limits set in the child just before it starts the program.
struct Limits {
  // RLIMIT_AS: the most bytes of address space the program may map.
  std::optional<rlim_t> address_space;
  // RLIMIT_FSIZE: the largest file the program may write.  SIGXFSZ is
  // ignored, so a write past the limit fails (EFBIG) instead of killing it.
  std::optional<rlim_t> file_size;

  static Limits AddressSpace(rlim_t bytes) {
    Limits limits;
    limits.address_space = bytes;
    return limits;
  }
  static Limits FileSize(rlim_t bytes) {
    Limits limits;
    limits.file_size = bytes;
    return limits;
  }
};

// Runs `argv` (argv[0] is the program's path) in directory `cwd`, without a
// shell, and waits for it.  Its standard output comes back through a pipe,
// so a file-size limit does not touch it; so does its standard error when
// `err` is given (otherwise it goes to the caller's).
inline RunResult RunProgram(const std::vector<std::string>& argv, const std::string& cwd,
                            const Limits& limits = {}, std::string* err = nullptr) {
  SubprocessCommand command;
  command.argv = argv;
  command.directory = cwd;
  command.separate_error = true;
  command.keep_group = true;  // a script may start daemons (tests/slurm-cluster)
  if (limits.address_space) command.limits.push_back({RLIMIT_AS, *limits.address_space});
  if (limits.file_size) command.limits.push_back({RLIMIT_FSIZE, *limits.file_size});
  RunResult result;
  SubprocessEnd end;
  std::string error;
  std::fflush(nullptr);
  if (!RunSubprocess(command, &end, &error)) {
    result.status = 127;  // as a shell says of a program it cannot start
    return result;
  }
  result.out = std::move(end.output);
  if (err != nullptr) {
    *err = std::move(end.error_output);
  } else {
    std::fwrite(end.error_output.data(), 1, end.error_output.size(), stderr);
  }
  if (end.exit_status) result.status = *end.exit_status;
  if (end.signal) result.signal = *end.signal;
  return result;
}

// Runs `sql` on the SQLite database at `path` directly (a hand edit).
inline void Sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Whether process `pid` still runs (a zombie has ended): for tests that
// check by process id that nothing was left running.
inline bool ProcessRuns(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() &&
         text[paren + 2] != 'Z' && text[paren + 2] != 'X';
}

// The names in the working directory, sorted, directories marked with a
// slash (what a run left there, temporaries included).
inline std::vector<std::string> Listing() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    names.push_back(entry.path().filename().string() + (entry.is_directory() ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The whole content of a file; empty when it cannot be read.
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines of a file, without their newlines.
inline std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Replaces a result file the way the simulator does at the start of a run:
// removed, then created anew.
inline void WriteResult(const std::filesystem::path& path, const std::string& content) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::ofstream(path, std::ios::binary) << content;
}

// A folder in memory (tmpfs) where the machine has one, else /tmp: for tests
// that rewrite result files many times, which a disk file system may write
// out at every close of a truncated file.
inline std::string MemoryFolder() {
  std::error_code ec;
  return std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
}

// Runs each test in a fresh temporary directory (under `base`), the working
// directory for the test's duration.
class InTempDir : public ::testing::Test {
 protected:
  explicit InTempDir(const std::string& base = "/tmp") : dir_(base) {}
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

  TempDir dir_;
  std::filesystem::path previous_;
};

// What a FILE* receives, for comparing reports byte for byte.
class Capture {
 public:
  Capture() : file_(open_memstream(&buf_, &len_)) {}
  ~Capture() {
    std::fclose(file_);
    std::free(buf_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::FILE* file() { return file_; }
  std::string str() {
    std::fflush(file_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  std::FILE* file_;
};

// An argument vector for calling a program's entry point in-process:
// argv()[argc()] is null.
class Argv {
 public:
  explicit Argv(std::vector<std::string> args) : args_(std::move(args)) {
    for (std::string& arg : args_) pointers_.push_back(arg.data());
    pointers_.push_back(nullptr);
  }
  Argv(const Argv&) = delete;
  Argv& operator=(const Argv&) = delete;
  int argc() const { return static_cast<int>(args_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<char*> pointers_;
};

// What campagna did: its exit status (128 + the signal that ended a
// process), its standard output and its standard error (for a process,
// both in `out`, interleaved).
struct CampagnaOutcome {
  int status = -1;
  std::string out;
  std::string err;
  std::string all() const { return out + err; }
};

// campagna's command line `args` (without the program's name) run
// in-process, in the current directory, through its entry point.
inline CampagnaOutcome Campagna(const std::vector<std::string>& args) {
  std::vector<std::string> line = {"campagna"};
  line.insert(line.end(), args.begin(), args.end());
  Argv argv(line);
  Capture out;
  Capture err;
  CampagnaOutcome outcome;
  outcome.status = RunCampagna(argv.argc(), argv.argv(), out.file(), err.file());
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

// The real campagna program started with `args`, in the current directory,
// where a real process is the point: signals, kill -9, a process that
// outlives its command.  Killed with its group, if still running, when
// destroyed.
class CampagnaProcess {
 public:
  explicit CampagnaProcess(const std::vector<std::string>& args,
                           std::chrono::milliseconds time_limit = {})
      : processes_(1 << 20) {
    SubprocessCommand command;
    command.argv = {CAMPAGNA_BIN};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.time_limit = time_limit;
    std::string error;
    std::fflush(nullptr);
    EXPECT_TRUE(processes_.Start(0, command, &error)) << error;
  }
  pid_t pid() const { return processes_.pids().empty() ? -1 : processes_.pids()[0]; }
  // Waits for its end.
  CampagnaOutcome Wait() {
    std::vector<SubprocessEnd> ended;
    while (ended.empty() && processes_.running() > 0) processes_.Wait(-1, &ended);
    CampagnaOutcome outcome;
    if (ended.empty()) return outcome;
    outcome.out = ended[0].output;
    outcome.status = ended[0].exit_status.value_or(128 + ended[0].signal.value_or(0));
    return outcome;
  }

 private:
  SubprocessSet processes_;
};

}  // namespace testutil

#endif  // TESTS_TESTUTIL_H_
