/*
 * Finds the simulator, checks that it can run, and computes the digest that identifies it.
 * SimulatorCopy::Make performs the same check first, then reads the file once, feeding each piece
 * both to the hash and to a file in memory, so the digest describes exactly the bytes that will
 * run. The memory file is sealed and reopened read-only before the object takes it over. Failures
 * are reported as a message in *error together with a false, empty or null result.
 */
#include "campagna/binary.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/digest.h"
#include "base/safefile.h"
#include "simulator/errore.h"

std::string DefaultSimulator() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without the link the bare name is returned, which CheckExecutable then looks up in the current
  // directory.
  if (ec) return "progetto";
  return (self.parent_path() / "progetto").string();
}

bool CheckExecutable(const std::string& path, std::string* error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *error = Format("the simulator %s does not exist (--progetto names another)",
                    path.c_str());
    return false;
  }
  // The file type is checked as well because access also grants X_OK on a directory that may be
  // searched.
  if (!S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) {
    *error = Format("the simulator %s is not an executable file", path.c_str());
    return false;
  }
  return true;
}

std::optional<std::string> FileDigest(const std::string& path, std::string* error) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"),
                                                     std::fclose);
  if (!in) {
    *error =
        Format("cannot read the simulator %s: %s", path.c_str(), std::strerror(errno));
    return std::nullopt;
  }
  Sha256Hasher hasher;
  char buffer[1 << 16];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), in.get())) > 0) hasher.Update(buffer, n);
  // fread returns 0 both at the end of the file and on an error; without this test a partly read
  // file would get a digest.
  if (std::ferror(in.get())) {
    *error = Format("cannot read the simulator %s", path.c_str());
    return std::nullopt;
  }
  return hasher.FinishHex();
}

std::unique_ptr<SimulatorCopy> SimulatorCopy::Make(const std::string& path,
                                                   std::string* error) {
  if (!CheckExecutable(path, error)) return nullptr;
  // The simulator is opened through symbolic links (an installed progetto
  // may be one), but must be a regular file of bounded size.
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) {
    *error = Format("cannot read the simulator %s: %s", path.c_str(), std::strerror(errno));
    return nullptr;
  }
  SafeFile in;
  std::string why;
  if (!in.Open(resolved, kMaxSimulatorBytes, &why)) {
    *error = Format("cannot read the simulator %s: it %s", path.c_str(), why.c_str());
    return nullptr;
  }
  // Sealing has to be allowed at creation, or adding the seals later is refused.
  const int copy = memfd_create("progetto", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (copy < 0) {
    *error = Format("cannot copy the simulator %s into memory: %s", path.c_str(),
                    std::strerror(errno));
    return nullptr;
  }
  Sha256Hasher hasher;
  std::string piece;
  bool ok = true;
  while (ok && in.ReadPiece(&piece, 1 << 16)) {
    hasher.Update(piece.data(), piece.size());
    // write may take only part of a piece: if 4096 of 65536 bytes go through, the next turn starts
    // at offset 4096. An interrupted call leaves `done` as it was and is repeated.
    for (size_t done = 0; ok && done < piece.size();) {
      const ssize_t n = write(copy, piece.data() + done, piece.size() - done);
      ok = n > 0 || (n < 0 && errno == EINTR);
      if (n > 0) done += static_cast<size_t>(n);
    }
  }
  const int cause = errno;
  // The seals come after the last write, since they forbid writing and resizing; F_SEAL_SEAL keeps
  // the set of seals itself from changing.
  ok = ok && !in.failed() &&
       fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
  // A file open for writing cannot be executed (ETXTBSY): the copy is run
  // through a read-only descriptor of its own.
  const int fd = ok ? open(Format("/proc/self/fd/%d", copy).c_str(), O_RDONLY | O_CLOEXEC)
                    : -1;
  // Closes the only writable descriptor; the memory file lives on through `fd`.
  close(copy);
  if (fd < 0) {
    *error = Format("cannot copy the simulator %s into memory: %s", path.c_str(),
                    std::strerror(in.failed() ? EIO : ok ? errno : cause));
    return nullptr;
  }
  // The object owns `fd` from here on and closes it when destroyed, so it must outlive every start
  // that uses it.
  return std::make_unique<SimulatorCopy>(Key{}, path, hasher.FinishHex(), fd);
}

SimulatorCopy::~SimulatorCopy() { close(fd_); }
