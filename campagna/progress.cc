/*
 * Turns counts of runs and an elapsed time into one line of text and writes it to a stream.
 * Figures builds the part that the terminal's line and the log's line share; Line sets a bar
 * before it and LogLine a prefix. Update and End choose the form by mode. drawn_ records whether a
 * line stands on the terminal, so that Clear, called by End and again by the destructor, erases it
 * just once.
 */
#include "campagna/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>

#include "simulator/errore.h"

namespace {

constexpr size_t kBarWidth = 20;

size_t TerminalWidth(std::FILE* out) {
  winsize size;
  // The call can succeed and still report 0 columns; that case takes 80, as a file or a pipe does.
  if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// The figures after the bar: "10/40, failed 1, elapsed 1:05, about 3:15 left".
std::string Figures(int64_t done, int64_t failed, int64_t total, double elapsed) {
  std::string text =
      Format("%lld/%lld", static_cast<long long>(done), static_cast<long long>(total));
  if (failed > 0) text += Format(", failed %lld", static_cast<long long>(failed));
  text += ", elapsed " + Progress::Duration(elapsed);
  if (done > 0 && done < total) {
    // The mean time of a finished run times the runs left: 10 of 40 in 65 s gives 6.5 * 30 = 195
    // s, "3:15".
    const double left =
        elapsed / static_cast<double>(done) * static_cast<double>(total - done);
    text += ", about " + Progress::Duration(left) + " left";
  }
  return text;
}

}  // namespace

Progress::Progress(std::FILE* out, ProgressMode mode, int64_t total, double log_interval)
    : out_(out), mode_(mode), total_(total), log_interval_(log_interval) {}

Progress::~Progress() { Clear(); }

std::string Progress::Duration(double seconds) {
  const auto total = static_cast<long long>(seconds < 0 ? 0 : std::floor(seconds));
  if (total >= 3600) {
    return Format("%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  }
  return Format("%lld:%02lld", total / 60, total % 60);
}

std::string Progress::Line(int64_t done, int64_t failed, int64_t total, double elapsed,
                           size_t width) {
  // Rounded down, so the bar fills only when done reaches total: 39 of 40 gives 19 marks. Needs 0
  // <= done <= total, or the count of dots would wrap around.
  const size_t filled = total > 0
                            ? static_cast<size_t>(kBarWidth * static_cast<double>(done) /
                                                  static_cast<double>(total))
                            : kBarWidth;
  std::string line = "[";
  line.append(filled, '#');
  line.append(kBarWidth - filled, '.');
  line += "] " + Figures(done, failed, total, elapsed);
  if (line.size() > width) line.resize(width);
  return line;
}

std::string Progress::LogLine(int64_t done, int64_t failed, int64_t total, double elapsed) {
  return "campagna: runs " + Figures(done, failed, total, elapsed);
}

void Progress::Update(int64_t done, int64_t failed, double elapsed) {
  // Counted from the last line written: with an interval of 10 and lines at 0 and 12, an update at
  // 21 is silent.
  if (mode_ == ProgressMode::kLog && elapsed - last_logged_ >= log_interval_) {
    std::fprintf(out_, "%s\n", LogLine(done, failed, total_, elapsed).c_str());
    std::fflush(out_);
    last_logged_ = elapsed;
  }
  if (mode_ != ProgressMode::kTerminal) return;
  // One column short of the width: a full line would wrap on some terminals.
  const size_t width = TerminalWidth(out_);
  const std::string line = Line(done, failed, total_, elapsed, width > 1 ? width - 1 : 1);
  // The escape erases what a longer earlier line left to the right.
  std::fprintf(out_, "\r%s\x1b[K", line.c_str());
  std::fflush(out_);
  drawn_ = true;
}

void Progress::End(int64_t done, int64_t failed, double elapsed) {
  Clear();
  if (mode_ == ProgressMode::kLog) {
    std::fprintf(out_, "%s\n", LogLine(done, failed, total_, elapsed).c_str());
    std::fflush(out_);
  }
}

void Progress::Clear() {
  if (!drawn_) return;
  std::fputs("\r\x1b[K", out_);
  std::fflush(out_);
  drawn_ = false;
}
