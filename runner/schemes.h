// The re-keying schemes as the runners see a run: for each scheme, in the
// simulator's order of schemes (that of its totals in totale.dat), the result
// files its runs leave and the means that esecutore and media form of them.
// The names and files are the simulator's own (HsdScheme, ClassicLkhScheme;
// schemes_test holds them equal to BuiltInSchemes).  Everything the runners
// do per scheme (the sums, the mean files, the columns of statistiche.dat,
// the columns of a summary that media reads back) is derived from this
// table, so a new scheme is a new row.
#ifndef RUNNER_SCHEMES_H_
#define RUNNER_SCHEMES_H_

#include <array>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

struct RunnerScheme {
  const char* name;          // "HSD": as in totale.dat and media's messages
  const char* count_file;    // its messages per round without balancing, or "-"
  const char* bil_file;      // the same with balancing
  const char* mean_file;     // the runners' per-round means of count_file
  const char* stem;          // "hsd": statistiche.dat's media_hsd dev_hsd ic95_hsd
  const char* batch_option;  // the simulator's option of its batch size
  // Its updates write the cover files (kCoverFiles).  One scheme at most
  // owns them.
  bool cover;
};

inline constexpr RunnerScheme kRunnerSchemes[] = {
    {"HSD", "hsd.dat", "bil_hsd.dat", "mediahsd.dat", "hsd", "-rh", true},
    {"LKH", "lkh.dat", "bil_lkh.dat", "medialkh.dat", "lkh", "-rl", false},
};
inline constexpr size_t kNumRunnerSchemes = std::size(kRunnerSchemes);

// The driver's per-round files, whatever the schemes: the size of the revoked
// list (its lines give the rows of the mean files) and the users drawn.
inline constexpr char kRevokedCountFile[] = "nrevocati.dat";
inline constexpr char kRevokedFile[] = "revocati.dat";

// The files of the cover, one line per update of the scheme that owns it, in
// the order in which that scheme lists them: first the cover's size.
inline constexpr const char* kCoverFiles[] = {"nsubset.dat", "ins.dat", "canc.dat",
                                              "subset.dat"};

// The result files of one scheme's runs, which a run's summary joins as
// columns when the scheme ran: its count file, the cover files when it owns
// them, its bil file (the order of the simulator's Scheme::files()).
std::vector<std::string> SchemeFiles(const RunnerScheme& scheme);

// A file of a run whose lines the runners sum over the runs of a batch: line
// m of every run adds to entry m, whose mean goes to row m of mean_file and
// of statistiche.dat (columns media_<stem>, dev_<stem>, ic95_<stem>).
struct AveragedFile {
  const char* file;
  const char* mean_file;
  const char* stem;
};

// The averaged files: each scheme's count file, in the order of the table,
// then the cover's size.
inline constexpr size_t kNumAveraged = kNumRunnerSchemes + 1;
inline constexpr std::array<AveragedFile, kNumAveraged> kAveragedFiles = [] {
  std::array<AveragedFile, kNumAveraged> files{};
  for (size_t i = 0; i < kNumRunnerSchemes; ++i) {
    files[i] = {kRunnerSchemes[i].count_file, kRunnerSchemes[i].mean_file,
                kRunnerSchemes[i].stem};
  }
  files[kNumRunnerSchemes] = {kCoverFiles[0], "mediasub.dat", "sub"};
  return files;
}();

// The index in kAveragedFiles of `file`; kNumAveraged when it is none.
constexpr size_t AveragedIndex(std::string_view file) {
  size_t i = 0;
  while (i < kNumAveraged && file != kAveragedFiles[i].file) ++i;
  return i;
}

#endif  // RUNNER_SCHEMES_H_
