// The simulator a campaign runs: where it is, whether it can run, and its
// identity.  A campaign's results are tied to the build that made them by
// the SHA-256 digest of the simulator's file.
//
// The runs of one command execute a private copy of the simulator, made and
// hashed once when the command starts (SimulatorCopy): whatever happens to
// the file afterwards (a rebuild while a campaign goes on, a copy over it),
// every run stored under a digest was made by the bytes of that digest.
#ifndef CAMPAGNA_BINARY_H_
#define CAMPAGNA_BINARY_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

// The simulator installed next to the running program: the file "progetto"
// in the directory of /proc/self/exe.
std::string DefaultSimulator();

// Checks that `path` names a regular file this process may execute.
// Returns false with a message (ISO-8859-1, one line) in *error otherwise.
bool CheckExecutable(const std::string& path, std::string* error);

// The SHA-256 digest of the file at `path`, 64 lowercase hex digits; nullopt
// with a message in *error when it cannot be read.
std::optional<std::string> FileDigest(const std::string& path, std::string* error);

// The largest simulator that is copied (its bytes are held in memory).
inline constexpr uint64_t kMaxSimulatorBytes = uint64_t{1} << 30;

// A copy of the simulator in memory (a sealed memfd: no file to place or
// remove, gone with the process), hashed as it was copied, executed by
// descriptor (SubprocessCommand::program_fd).
class SimulatorCopy {
 public:
  // Copies the simulator at `path`.  Returns null with a message in *error
  // when it is missing, not an executable regular file, larger than
  // kMaxSimulatorBytes, or cannot be read or copied.
  static std::unique_ptr<SimulatorCopy> Make(const std::string& path, std::string* error);

  // Only Make makes a copy.
  class Key {
    friend class SimulatorCopy;
    Key() = default;
  };
  SimulatorCopy(Key, std::string path, std::string digest, int fd)
      : path_(std::move(path)), digest_(std::move(digest)), fd_(fd) {}
  ~SimulatorCopy();
  SimulatorCopy(const SimulatorCopy&) = delete;
  SimulatorCopy& operator=(const SimulatorCopy&) = delete;

  const std::string& path() const { return path_; }      // as given to Make
  const std::string& digest() const { return digest_; }  // of the bytes copied
  int fd() const { return fd_; }                         // read-only, to execute

 private:
  std::string path_;
  std::string digest_;
  int fd_;
};

#endif  // CAMPAGNA_BINARY_H_
