#include "base/atomicfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// Errors of flock that only say that the file system keeps no locks (some
// network file systems): the temporary is then written without one.
bool LocksUnsupported(int error) {
  return error == ENOLCK || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

}  // namespace

std::string AtomicFile::TemporaryName(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, base) + "." + path.substr(base) + ".tmp";
}

AtomicFile::AtomicFile(std::string path)
    : path_(std::move(path)), temporary_(TemporaryName(path_)) {
  // Another writer may rename the temporary away between our open and our
  // lock; we then hold its final file, not the temporary, and start again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // O_NONBLOCK: a FIFO at the temporary's name must not block the open.
    const int fd = open(temporary_.c_str(),
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && !LocksUnsupported(errno)) {
      close(fd);  // another process is writing this very file
      return;
    }
    struct stat held, named;
    if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      close(fd);
      return;
    }
    if (lstat(temporary_.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino) {
      close(fd);
      continue;
    }
    // A temporary left by a killed process is emptied and written anew.
    lock_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lock_ < 0 || fcntl(fd, F_SETFL, O_WRONLY) != 0 || ftruncate(fd, 0) != 0) {
      close(fd);
      Discard();
      return;
    }
    file_ = fdopen(fd, "w");
    if (file_ == nullptr) {
      close(fd);
      Discard();
    }
    return;
  }
}

AtomicFile::~AtomicFile() {
  if (!committed_) Discard();
}

bool AtomicFile::Close() {
  if (file_ == nullptr) return closed_;
  bool written = std::fflush(file_) == 0 && std::ferror(file_) == 0;
  // On the disk before the rename: a machine that stops right after it must
  // not find the new name on an empty file.
  written = written && (fsync(fileno(file_)) == 0 || errno == EINVAL);
  written = std::fclose(file_) == 0 && written;
  file_ = nullptr;
  if (!written) {
    const int cause = errno;
    Discard();
    errno = cause;
    return false;
  }
  closed_ = true;
  return true;
}

bool AtomicFile::Commit() {
  if (committed_) return true;
  if (!Close()) return false;
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    const int cause = errno;
    Discard();
    errno = cause;
    return false;
  }
  committed_ = true;
  close(lock_);
  lock_ = -1;
  return true;
}

void AtomicFile::Discard() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  closed_ = false;
  // Only a temporary this object holds is removed: one that another process
  // is writing stays.
  if (lock_ >= 0) {
    unlink(temporary_.c_str());
    close(lock_);
    lock_ = -1;
  }
}

bool AtomicFile::SetMode(mode_t mode) { return lock_ >= 0 && fchmod(lock_, mode) == 0; }

bool WriteFileAtomically(const std::string& path, std::string_view content,
                         std::string* error, int mode) {
  errno = 0;
  AtomicFile out(path);
  const bool ok =
      out.is_open() &&
      std::fwrite(content.data(), 1, content.size(), out.file()) == content.size() &&
      (mode < 0 || out.SetMode(static_cast<mode_t>(mode))) && out.Commit();
  if (!ok) *error = errno != 0 ? std::strerror(errno) : "write failed";
  return ok;
}
