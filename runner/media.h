// media: the means of a batch formed from the run summaries (riassunto.k) of
// runs made anywhere, for instance spread over many machines with per-run
// seeds.  It writes mediahsd.dat, medialkh.dat, mediasub.dat, datimedia.dat
// and statistiche.dat exactly as the batch runner writes them after the same
// runs in the same order: the first summary gives the revoked counts of the
// first column, and the sums are the runner's own (runner/esecutore.h).
//
// Reading a summary back.  A summary joins the per-round result files of a
// run side by side: row m holds line m of each file the run selected, in a
// fixed order, each followed by a tab; a row stops at the first file that has
// run out, and the summary ends with an empty row.  The columns are the
// driver's files and those of every scheme that ran (SchemeFiles), in the
// order of the simulator's table `nomefile`:
//   both schemes  nrevocati lkh hsd nsubset ins canc revocati subset bil_lkh bil_hsd
//   HSD only      nrevocati hsd nsubset ins canc revocati subset bil_hsd
//   LKH only      nrevocati lkh revocati bil_lkh
// The join reads lines at most kSummaryPiece bytes at a time: a longer line
// (a round's revoked ids, a large cover) is taken in pieces of exactly that
// many bytes, written without a tab, so that a piece and the next column
// share one tab-separated field, and the rest of the line comes in later
// rows.  A column that ends in a tab is at most kSummaryPiece - 1 bytes long,
// so a field of length L holds L / kSummaryPiece pieces plus one whole
// column, and text after a row's last tab holds only pieces.  Counting so,
// every row tells exactly how many files it read, and:
//   - the layout is the column count of the first row (10, 8 or 4): every
//     file of a run has a first line, and no two layouts have as many
//     columns;
//   - the columns the means need (nrevocati, lkh, hsd, nsubset) all come
//     before the first column that can be long (revocati), so within a row
//     they are the first tab-separated fields, never shifted by pieces;
//   - line m of a file is its column in row m, for every row that reaches
//     that column: a file that runs out stays out, and the files before
//     nsubset (one line per round) last as long as nrevocati, so every line of
//     nsubset.dat (one per HSD update, no more than the rounds) is in the
//     summary, and so is every line of hsd.dat and lkh.dat.
// A text breaks the rules of a summary, and is refused, when it is empty,
// lacks its closing empty row (a truncated copy) or has text after it, when
// its first row has another column count, when a row has more columns than
// the one before it (a file that ran out came back) or lacks a column that
// lasts as long as nrevocati (nrevocati and lkh and/or hsd), when text after
// a row's last tab is not made of whole pieces, or when a column the means
// use is neither a number (as "%ld" reads it) nor "-".
#ifndef RUNNER_MEDIA_H_
#define RUNNER_MEDIA_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/esecutore.h"
#include "runner/schemes.h"

// Exit statuses of media.
inline constexpr int kMediaExitOk = 0;       // means written, or -h
inline constexpr int kMediaExitFailure = 1;  // a summary missing or malformed, or
                                             // a result file not written
inline constexpr int kMediaExitUsage = 2;    // no summary named

// The bytes the summary's join reads at a time: longer lines come in pieces.
inline constexpr size_t kSummaryPiece = 9999;

// Which schemes a run ran, as its summary's columns tell: bit k stands for
// kRunnerSchemes[k].  Some scheme always runs.
struct Layout {
  uint32_t schemes = 0;

  bool Runs(size_t k) const { return (schemes >> k & 1) != 0; }
  friend bool operator==(const Layout&, const Layout&) = default;
};

// One row of a summary as far as the means need it: the fields of the
// columns of nrevocati.dat and of the averaged files (kAveragedFiles:
// hsd.dat, lkh.dat and nsubset.dat), averaged[i] that of kAveragedFiles[i].
// A column that the row does not reach (its file ran out, or its scheme was
// not run) is nullopt.  The views last until the visitor returns.
struct SummaryRow {
  size_t m = 0;  // row number from 0: line m of each file
  std::string_view nrevocati;
  std::array<std::optional<std::string_view>, kNumAveraged> averaged;
};

// Every layout: each set of schemes of kRunnerSchemes that a run can run,
// all of them first (both schemes, HSD only, LKH only).
std::vector<Layout> SummaryLayouts();

// The columns of a summary of `layout`, the files it joins in their order.
std::vector<std::string> SummaryColumns(Layout layout);

// Reads one run's summary from `in` to its end and hands each row but the
// closing empty one to `visit`, in order.  Returns the layout; or nullopt
// with the reason (Italian, ISO-8859-1, no newline) in *error when the text
// breaks the rules above; rows before the fault have been visited.
std::optional<Layout> ReadSummary(std::istream& in,
                                  const std::function<void(const SummaryRow&)>& visit,
                                  std::string* error);

// Adds one run's summary to `sums` as AddRunFiles adds the run's averaged
// files, and, when `nrevocati` is given, appends the run's
// nrevocati.dat lines to it, each with its newline.  Result as ReadSummary.
std::optional<Layout> AddSummary(std::istream& in, BatchSums& sums,
                                 std::string* nrevocati, std::string* error);

// The whole command on a command line: `argv[0]` riassunto.0 [riassunto.1
// ...], or `argv[0]` -h.  Reads every summary first, in the order given, and
// refuses the lot, writing nothing, when one cannot be read, breaks the rules
// of a summary, or comes from a run of other schemes than the first; then
// writes the result files into the working directory as WriteMeanFiles
// does, each replaced whole or not at all, and names the first that could
// not be written.  Messages go to `out`.  Returns the exit status
// (kMediaExit...).
int RunMedia(int argc, char** argv, std::FILE* out);

#endif  // RUNNER_MEDIA_H_
