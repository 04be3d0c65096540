// The progress of a campaign on standard error.  On a terminal one line,
// redrawn in place: runs done out of the total, failures, elapsed time and an
// estimate of the time left.  Elsewhere (a log file under nohup, a Slurm
// job's output) the same figures as a plain line at a fixed interval and once
// at the end, so that a log shows how far a long campaign has come.  Quiet:
// nothing.
#ifndef CAMPAGNA_PROGRESS_H_
#define CAMPAGNA_PROGRESS_H_

#include <cstdint>
#include <cstdio>
#include <string>

enum class ProgressMode { kTerminal, kLog, kQuiet };

class Progress {
 public:
  // Seconds between two lines of a log.
  static constexpr double kLogInterval = 60;

  Progress(std::FILE* out, ProgressMode mode, int64_t total,
           double log_interval = kLogInterval);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `done` runs finished, `failed` of them failed, `elapsed` seconds after
  // the start: redraws the terminal's line, or writes a log line when the
  // interval has passed since the last.  Call it at least once a second.
  void Update(int64_t done, int64_t failed, double elapsed);
  // The end: erases the terminal's line; writes the last log line.
  void End(int64_t done, int64_t failed, double elapsed);

  // The terminal's line, at most `width` bytes.
  static std::string Line(int64_t done, int64_t failed, int64_t total, double elapsed,
                          size_t width);
  // A log's line.
  static std::string LogLine(int64_t done, int64_t failed, int64_t total, double elapsed);
  // A duration in whole seconds as "M:SS", or "H:MM:SS" from an hour up.
  static std::string Duration(double seconds);

 private:
  void Clear();

  std::FILE* out_;
  ProgressMode mode_;
  int64_t total_;
  double log_interval_;
  double last_logged_ = -1e300;  // the first update is logged
  bool drawn_ = false;
};

#endif  // CAMPAGNA_PROGRESS_H_
