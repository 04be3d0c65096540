// The progress of a campaign on standard error: on a terminal one line,
// redrawn in place (runs done out of the total, failures, elapsed time and
// an estimate of the time left); elsewhere nothing, so that logs stay clean.
#ifndef CAMPAGNA_PROGRESS_H_
#define CAMPAGNA_PROGRESS_H_

#include <cstdint>
#include <cstdio>
#include <string>

class Progress {
 public:
  // `terminal`: whether `out` is a terminal; nothing is drawn otherwise.
  Progress(std::FILE* out, bool terminal, int64_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Redraws the line with `done` runs finished, `failed` of them failed,
  // `elapsed` seconds after the start.
  void Update(int64_t done, int64_t failed, double elapsed);
  // Erases the line, so that a message can be printed in its place.
  void Clear();

  // The line itself, at most `width` bytes.
  static std::string Line(int64_t done, int64_t failed, int64_t total, double elapsed,
                          size_t width);
  // A duration in whole seconds as "M:SS", or "H:MM:SS" from an hour up.
  static std::string Duration(double seconds);

 private:
  std::FILE* out_;
  bool terminal_;
  int64_t total_;
  bool drawn_ = false;
};

#endif  // CAMPAGNA_PROGRESS_H_
