// Result files of a run: plain text in the current directory, opened by name.
// Per-update files are appended a line at a time, each line written and
// flushed at once, so a line is either wholly in the file or reported
// missing.
#ifndef SIMULATOR_RESULTFILE_H_
#define SIMULATOR_RESULTFILE_H_

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Closes a FILE* when its owner goes away.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Appends `text` to `file`.  Returns false when the file cannot be opened or
// written.
bool AppendToFile(const char* file, const std::string& text);

// While a session is open on a thread, the files that thread appends to stay
// open from one append to the next, instead of being opened and closed for
// every line (a run of thousands of rounds appends to seven files a round).
// An append still writes and flushes its whole text before returning, and a
// file that cannot be opened is tried again at the next append, so the files
// read the same at every moment.  One session per thread at a time; the
// files close when it ends.
class AppendSession {
 public:
  AppendSession();
  ~AppendSession();
  AppendSession(const AppendSession&) = delete;
  AppendSession& operator=(const AppendSession&) = delete;

  // The file open for appending under `name`, opened now if need be; null
  // when it cannot be opened.
  std::FILE* Open(const char* name);

 private:
  std::vector<std::pair<std::string, FilePtr>> files_;
};

// Appends `text` to `file`, or throws FatalError "Impossibile salvare su file
// <file>\n" (status 1): a result line must never go missing silently.
void AppendOrFail(const char* file, const std::string& text);

#endif  // SIMULATOR_RESULTFILE_H_
