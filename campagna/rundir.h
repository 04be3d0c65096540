// The directories campagna makes for runs, and the rule that keeps it from
// deleting anything else: campagna removes only what it made itself and
// recognises as its own, never following a symbolic link.
//
// A run directory holds only regular files with the names a run leaves: the
// simulator's result files (and the temporaries of its summaries), and
// campagna's own progetto.out and esecuzione.txt (and their temporaries).
// Anything else in it (a subdirectory, a symbolic link, a FIFO, a file of
// another name) means it is not a run directory, or no longer only one: it
// is then refused, and nothing in it is removed.
#ifndef CAMPAGNA_RUNDIR_H_
#define CAMPAGNA_RUNDIR_H_

#include <cstdint>
#include <string>
#include <string_view>

// The files `one` leaves in a run directory besides the simulator's.
inline constexpr char kRunInfoFile[] = "esecuzione.txt";  // metadata, written last
inline constexpr char kRunOutputFile[] = "progetto.out";  // the tail of the output

// The most bytes of those two files that are read (`one` writes its
// metadata in a few hundred bytes, and keeps only the last 4 KiB of output).
inline constexpr uint64_t kMaxRunInfoBytes = 64 * 1024;
inline constexpr uint64_t kMaxRunOutputBytes = 64 * 1024;

// Whether a file named `name` is one that a run leaves in its directory.
bool IsRunFileName(std::string_view name);

// What a directory holds, as far as the rule above is concerned.
struct RunDirectoryContents {
  bool empty = true;  // nothing at all
  bool ours = false;  // one of campagna's own files is there
};

// Looks at the directory `dir` (which must be a real directory, not a
// symbolic link).  Returns false, with the cause in *error (English, one
// line, naming the offending entry), when it is not a directory or holds
// anything but run files; else fills *contents.
bool InspectRunDirectory(const std::string& dir, RunDirectoryContents* contents,
                         std::string* error);

// Removes the run files in `dir` (never following a symbolic link, never
// descending), then `dir` itself when `remove_directory`.  Returns false with
// the cause when the directory holds anything else (which stays, with the
// directory) or something cannot be removed.
bool RemoveRunFiles(const std::string& dir, bool remove_directory, std::string* error);

// Makes a new directory `name`.XXXXXX under $TMPDIR (or /tmp), the scratch
// of a command that runs programs apart (verify, the first-round check of
// ingest, gnuplot's pictures).  Returns its path, or "" with the cause in
// *error.
std::string MakeTemporaryDirectory(const std::string& name, std::string* error);

#endif  // CAMPAGNA_RUNDIR_H_
