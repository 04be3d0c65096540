// Replacing a whole result file at once.  A file that a user keeps and that a
// program rewrites whole (a run's summary, the means of a batch, a plot) must
// never be seen half written: not after the process is killed in the middle
// (Ctrl-C, a cluster job's time limit, kill -9), nor after the disk fills up.
//
// The new content goes to a temporary file beside the final one, in the same
// directory and so on the same file system: TemporaryName(path), a hidden
// ".NAME.tmp".  Once it is complete it is flushed, written to the disk
// (fsync) and renamed over the final name, which POSIX makes atomic: a reader
// finds the old file (or none) until the rename, the whole new one after it.
// A write that fails leaves the final file as it was and removes the
// temporary.
//
// A temporary that a killed process leaves behind is never read by any
// program of the simulator; the next replacement of the same file takes it
// over (empties it and writes it anew), and the simulator's start-up removes
// those of its own summaries.  Two processes replacing the same file at the
// same time would write one temporary: the second finds it locked (flock)
// and fails, instead of mixing its lines with the first one's.
//
// Usage:
//   AtomicFile out("mediahsd.dat");
//   if (!out.is_open()) ...;           // the temporary cannot be created
//   std::fprintf(out.file(), ...);
//   if (!out.Commit()) ...;            // mediahsd.dat is as it was
// A set of files is best closed first, all of them, then committed one after
// the other: a full disk then fails a Close() before any file is replaced.
#ifndef BASE_ATOMICFILE_H_
#define BASE_ATOMICFILE_H_

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <string_view>

class AtomicFile {
 public:
  // Starts the replacement of the file at `path` by creating its temporary
  // (or taking over one left by a killed process).  is_open() tells whether
  // that worked.  REQUIRES: `path` names a file (does not end in '/').
  explicit AtomicFile(std::string path);

  // Removes the temporary unless it was committed: the final file stays as
  // it was.
  ~AtomicFile();

  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Whether the temporary is open for writing (false after Close()).
  bool is_open() const { return file_ != nullptr; }

  // The stream of the temporary; null when it could not be created or after
  // Close().  Owned by this object.
  std::FILE* file() const { return file_; }

  // Ends the writing: flushes the stream, writes the temporary to the disk
  // and closes it.  Returns whether the temporary is complete: false when it
  // could not be created or when a write to it failed, now or before (a full
  // disk, a file-size limit); the temporary is then removed.  Calling it
  // again returns the same answer.
  bool Close();

  // Renames the temporary over the final name, closing it first when it is
  // still open.  Returns false when closing or renaming fails (the final
  // name taken by a directory, say); the final file is then as it was and
  // the temporary removed.
  bool Commit();

  // Gives the file the permission bits `mode` exactly (not reduced by the
  // umask), as it will have them once committed.  False when that fails.
  bool SetMode(mode_t mode);

  // The final name given to the constructor.
  const std::string& path() const { return path_; }

  // The temporary of the file at `path`: ".NAME.tmp" in the same directory.
  static std::string TemporaryName(const std::string& path);

 private:
  // Drops the temporary (when this object created or took it over) and the
  // lock on it.
  void Discard();

  std::string path_;
  std::string temporary_;
  std::FILE* file_ = nullptr;
  // A second descriptor of the temporary that holds its lock from the
  // moment it is taken until it is renamed or removed, also after Close().
  int lock_ = -1;
  bool closed_ = false;  // Close() succeeded
  bool committed_ = false;
};

// Writes `content` to `path` through an AtomicFile, with the permission bits
// `mode` when given (else those a new file gets).  Returns false with the
// reason (strerror) in *error when the file could not be replaced; it is
// then as it was.
bool WriteFileAtomically(const std::string& path, std::string_view content,
                         std::string* error, int mode = -1);

#endif  // BASE_ATOMICFILE_H_
