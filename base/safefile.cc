/*
 * Checks a file before and after opening it, then serves it from one buffer. Open() stores the
 * size in left_; Fill() moves blocks from the descriptor into buffer_ and lowers left_; the
 * readers take bytes from start_ on. ReadLine() is built on ReadPiece(), and ReadAll() takes
 * whatever earlier calls left.
 */
#include "base/safefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>

namespace {

// What a file that is not regular is, for messages.
const char* KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

constexpr size_t kBlock = 65536;

}  // namespace

SafeFile::~SafeFile() {
  if (fd_ >= 0) close(fd_);
}

bool SafeFile::Open(const std::string& path, uint64_t limit, std::string* error) {
  assert(fd_ < 0);
  // Look before opening: opening a device can have effects of its own.
  struct stat named;
  if (lstat(path.c_str(), &named) != 0) {
    *error = errno == ENOENT ? "is missing" : std::strerror(errno);
    return false;
  }
  if (!S_ISREG(named.st_mode)) {
    *error = std::string("is ") + KindOf(named.st_mode) + ", not a regular file";
    return false;
  }
  // O_NOFOLLOW and O_NONBLOCK: whatever replaced the file since the look
  // (a link, a FIFO) can neither lead elsewhere nor block the open.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno == ELOOP ? "is a symbolic link, not a regular file" : std::strerror(errno);
    return false;
  }
  // fstat describes the file really opened, whatever the name stands for by now, so the type and
  // size that count come from here.
  struct stat opened;
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    *error = "is not a regular file";
    close(fd);
    return false;
  }
  if (static_cast<uint64_t>(opened.st_size) > limit) {
    *error = "is larger than " + std::to_string(limit) + " bytes";
    close(fd);
    return false;
  }
  // Set only after the last check: a refused Open() leaves the object unopened, and it may be
  // tried again.
  fd_ = fd;
  size_ = left_ = static_cast<uint64_t>(opened.st_size);
  return true;
}

bool SafeFile::Fill() {
  if (left_ == 0 || failed_) return false;
  if (start_ > 0) {
    // Bytes already handed out go before the buffer grows, so piecewise reading does not pile up
    // the whole file.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  const size_t old = buffer_.size();
  // Capped by left_, so bytes appended to the file after Open() are not read.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(left_, kBlock));
  buffer_.resize(old + want);
  ssize_t n;
  do {
    n = read(fd_, buffer_.data() + old, want);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    buffer_.resize(old);
    // A file cut shorter since it was opened ends where it ends now.
    if (n < 0) failed_ = true;
    // Makes later calls return at once, after an error as at the end.
    left_ = 0;
    return false;
  }
  buffer_.resize(old + static_cast<size_t>(n));
  left_ -= static_cast<uint64_t>(n);
  return true;
}

bool SafeFile::ReadPiece(std::string* piece, size_t max) {
  assert(fd_ >= 0 && max >= 1);
  while (true) {
    const size_t available = buffer_.size() - start_;
    const size_t newline = buffer_.find('\n', start_);
    size_t take = 0;
    // With max 4, "abcdef\n" has its newline at 6, too far, so "abcd" is taken below. Then start_
    // is 4, the distance is 2, and "ef\n" goes out.
    if (newline != std::string::npos && newline - start_ < max) {
      take = newline - start_ + 1;
    } else if (available >= max) {
      take = max;
    } else if (!Fill()) {
      // Nothing more will come, so the rest goes out without a newline. When Fill() did add data,
      // take stays 0 and the loop looks again.
      take = available;
      if (take == 0) return false;
    }
    if (take > 0) {
      piece->assign(buffer_, start_, take);
      start_ += take;
      return true;
    }
  }
}

bool SafeFile::ReadLine(std::string* line, size_t max, bool* newline, bool* too_long) {
  *too_long = false;
  // The extra byte is for the newline: with max 6, "abcdef\n" is a piece of 7 and passes, while 7
  // bytes without a newline are too long.
  if (!ReadPiece(line, max + 1)) return false;
  *newline = !line->empty() && line->back() == '\n';
  if (*newline) {
    line->pop_back();
  } else if (line->size() > max) {
    *too_long = true;
    return false;
  }
  return true;
}

bool SafeFile::ReadAll(std::string* content) {
  assert(fd_ >= 0);
  while (Fill()) {
  }
  content->assign(buffer_, start_, std::string::npos);
  start_ = buffer_.size();
  return !failed_;
}
