// Result files of a run: plain text in the current directory, opened by name.
// Per-update files are appended a line at a time (open, write, close), so a
// line is either wholly in the file or reported missing.
#ifndef SIMULATOR_RESULTFILE_H_
#define SIMULATOR_RESULTFILE_H_

#include <cstdio>
#include <memory>
#include <string>

// Closes a FILE* when its owner goes away.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Appends `text` to `file`.  Returns false when the file cannot be opened or
// written.
bool AppendToFile(const char* file, const std::string& text);

// Appends `text` to `file`, or throws FatalError "Impossibile salvare su file
// <file>\n" (status 1): a result line must never go missing silently.
void AppendOrFail(const char* file, const std::string& text);

#endif  // SIMULATOR_RESULTFILE_H_
