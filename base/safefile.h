// Reading a file that another party put in place: a run directory copied
// from a cluster, a folder a user names.  Such a file may be a symbolic link
// to something outside the directory, a FIFO that blocks its reader
// forever, a device that never ends (/dev/zero), or simply larger than any
// run writes.  SafeFile opens only what is really a regular file at that
// name, never follows a symbolic link in its last component, never blocks
// on opening, and reads no more than a limit given by the caller.
//
// Usage:
//   SafeFile in;
//   if (!in.Open(dir + "/hsd.dat", kLimit, &error)) ...;   // error: why
//   std::string piece;
//   while (in.ReadPiece(&piece, 100)) ...;                 // fgets-like
//   if (in.failed()) ...;                                  // a read failed
#ifndef BASE_SAFEFILE_H_
#define BASE_SAFEFILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

class SafeFile {
 public:
  SafeFile() = default;
  ~SafeFile();
  SafeFile(const SafeFile&) = delete;
  SafeFile& operator=(const SafeFile&) = delete;

  // Opens `path` for reading.  Returns false, with the reason in *error
  // (English, one line, not naming the path), when it does not exist, its
  // last component is a symbolic link, it is not a regular file (a FIFO, a
  // device, a directory, a socket), it is larger than `limit` bytes, or it
  // cannot be opened.  REQUIRES: not open yet.
  bool Open(const std::string& path, uint64_t limit, std::string* error);

  // The file's size when it was opened.
  uint64_t size() const { return size_; }

  // Reads the next piece of the file into *piece, as fgets does: up to
  // `max` bytes, ending after the first newline when there is one within
  // them.  Returns false at the end of the file or when a read fails
  // (failed() tells which).  Never reads past the size the file had when
  // it was opened.  REQUIRES: open; max >= 1.
  bool ReadPiece(std::string* piece, size_t max);

  // The next line without its newline.  Returns false at the end of the
  // file, on a read error, and when the line is longer than `max` bytes
  // (*too_long is then set).  *newline tells whether the line ended with a
  // newline (only the last line of a file can lack one).
  bool ReadLine(std::string* line, size_t max, bool* newline, bool* too_long);

  // Reads the rest of the file into *content.  False on a read error.
  bool ReadAll(std::string* content);

  bool failed() const { return failed_; }

 private:
  bool Fill();

  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t left_ = 0;  // bytes of the file not read from it yet
  bool failed_ = false;
  std::string buffer_;  // read from the file, not handed out yet
  size_t start_ = 0;    // buffer_[start_..] is not handed out yet
};

#endif  // BASE_SAFEFILE_H_
