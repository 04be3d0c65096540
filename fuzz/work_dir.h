// A scratch directory for fuzz targets that run the simulator in-process: it
// writes its result files into the current directory, so each target moves
// into a fresh directory of its own, removed when the process exits.
#ifndef FUZZ_WORK_DIR_H_
#define FUZZ_WORK_DIR_H_

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fuzz {

inline std::filesystem::path& WorkDir() {
  static std::filesystem::path dir;
  return dir;
}

inline void RemoveWorkDir() {
  std::error_code ignored;
  std::filesystem::remove_all(WorkDir(), ignored);
}

// Makes "<base>/<name>-XXXXXX" and moves into it.  Every input rewrites the
// result files: they go to memory where the machine has a tmpfs, since a disk
// file system may write truncated files out on each close.
inline void EnterWorkDir(const char* name) {
  std::error_code ignored;
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ignored)
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
  std::string pattern = base / (std::string(name) + "-XXXXXX");
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  WorkDir() = pattern;
  std::filesystem::current_path(WorkDir());
  std::atexit(RemoveWorkDir);
}

}  // namespace fuzz

#endif  // FUZZ_WORK_DIR_H_
