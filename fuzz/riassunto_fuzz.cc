// Fuzzes the run summaries on result files of any content: the input gives
// the algorithm setting and the bytes of the ten result files (any bytes,
// lines longer than the 9,999-byte pieces, missing newlines, NUL bytes).
// They are written to a private working directory; riassunto.dat, Somma and
// totale.dat are compared with a model of the C reading they are made of
// (fgets into a fixed buffer, fputs up to the first NUL byte).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/work_dir.h"
#include "runner/media.h"
#include "runner/schemes.h"
#include "simulator/ambiente.h"
#include "simulator/errore.h"
#include "simulator/main.h"
#include "simulator/riassunto.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

std::string ReadAll(const char* name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// A file read piece by piece as fgets reads it into a buffer of `buffer`
// bytes, with glibc's sticky end of file.
class Reader {
 public:
  Reader(const std::string& text, size_t buffer) : text_(text), limit_(buffer - 1) {}
  std::optional<std::string> Next() {
    if (eof_) return std::nullopt;
    const size_t rest = text_.size() - pos_;
    size_t take = std::min(rest, limit_);
    const size_t newline = text_.find('\n', pos_);
    if (newline != std::string::npos && newline - pos_ < take) take = newline - pos_ + 1;
    // Short of the buffer and of a newline, the read ran into the end.
    if (take == rest && take < limit_ && (take == 0 || text_[pos_ + take - 1] != '\n')) {
      eof_ = true;
    }
    if (take == 0) return std::nullopt;
    std::string piece = text_.substr(pos_, take);
    pos_ += take;
    return piece;
  }
  bool eof() const { return eof_; }

 private:
  const std::string& text_;
  size_t limit_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// What fputs writes of a piece: the bytes before the first NUL.
std::string AsCString(const std::string& piece) {
  return piece.substr(0, piece.find('\0'));
}

std::string ModelRiassunto(const std::vector<std::string>& files, const int* selected) {
  std::vector<Reader> readers;
  for (const std::string& text : files) readers.emplace_back(text, 10000);
  std::string out;
  while (!readers[0].eof()) {
    for (int k = 0; k < kNumeroFile; ++k) {
      if (!selected[k]) continue;
      std::optional<std::string> piece = readers[k].Next();
      if (!piece) break;
      std::string written = AsCString(*piece);
      if (size_t nl = written.find('\n'); nl != std::string::npos) written[nl] = '\t';
      out += written;
    }
    out += '\n';
  }
  return out;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  __int128 sum = static_cast<__int128>(a) + b;
  if (sum > INT64_MAX) return INT64_MAX;
  if (sum < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(sum);
}

int64_t ModelSomma(const std::string& text) {
  Reader reader(text, 100);
  int64_t sum = 0;
  while (std::optional<std::string> piece = reader.Next()) {
    sum = SaturatingAdd(sum, std::strtoll(piece->c_str(), nullptr, 10));
  }
  return sum;
}

// Which files are columns, by `nomefile` index, for the setting
// `algoritmi` (1 to 3): those of a summary of the schemes the simulator runs
// with it, as the runners read them back (runner/media.h).
std::vector<int> ColumnsOfSetting(int algoritmi) {
  enviroment env;
  env.algoritmi = algoritmi;
  Layout layout;
  const Schemes schemes = BuiltInSchemes();
  for (size_t k = 0; k < schemes.size(); ++k) {
    if (schemes[k]->Runs(env)) layout.schemes |= uint32_t{1} << k;
  }
  const std::vector<std::string> columns = SummaryColumns(layout);
  std::vector<int> selected;
  for (const char* file : nomefile) {
    selected.push_back(std::find(columns.begin(), columns.end(), file) != columns.end());
  }
  return selected;
}

const int* Selected(int algoritmi) {
  static const std::vector<int> kSelected[3] = {ColumnsOfSetting(1), ColumnsOfSetting(2),
                                                ColumnsOfSetting(3)};
  return kSelected[algoritmi - 1].data();
}

// The index of `file` in `nomefile`.
size_t FileIndex(const char* file) {
  return static_cast<size_t>(
      std::find_if(std::begin(nomefile), std::end(nomefile),
                   [file](const char* name) { return std::string(name) == file; }) -
      std::begin(nomefile));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::EnterWorkDir("riassunto-fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const int algoritmi = input.ConsumeIntegralInRange(0, 4);
  std::vector<std::string> files;
  for (int k = 0; k < kNumeroFile; ++k) {
    std::string text = input.ConsumeRandomLengthString(1000);
    // Now and then a file long enough for lines taken in pieces.
    if (!text.empty() && input.ConsumeBool()) {
      while (text.size() < 10500) text += text;
    }
    files.push_back(std::move(text));
    std::ofstream(nomefile[k], std::ios::binary) << files.back();
  }

  // As at the simulator's start-up: no summary of an earlier input.
  std::remove("riassunto.dat");
  try {
    Riassunto(algoritmi);
    Check(algoritmi >= 1 && algoritmi <= 3);
    Check(ReadAll("riassunto.dat") == ModelRiassunto(files, Selected(algoritmi)));
  } catch (const FatalError& e) {
    Check(algoritmi < 1 || algoritmi > 3);
    Check(e.message() == "Errore interno\n" && e.status() == kExitFatal);
    // The summary is replaced whole or not at all: none was written.
    Check(!std::ifstream("riassunto.dat").is_open());
  }

  // Somma reads the schemes' bil files.
  std::vector<int64_t> bil;
  for (const RunnerScheme& scheme : kRunnerSchemes) {
    bil.push_back(ModelSomma(files[FileIndex(scheme.bil_file)]));
    Check(Somma(scheme.bil_file) == bil.back());
  }

  const int64_t totlkh = input.ConsumeIntegral<int64_t>();
  const int64_t tothsd = input.ConsumeIntegral<int64_t>();
  Totale(totlkh, tothsd);
  // Its two totals in the order of the schemes: HSD's, then LKH's.
  const int64_t totals[] = {tothsd, totlkh};
  static_assert(sizeof(totals) / sizeof(totals[0]) == kNumRunnerSchemes,
                "Totale(totlkh, tothsd) writes the totals of HSD and LKH");
  std::string expected;
  for (size_t k = 0; k < kNumRunnerSchemes; ++k) {
    const std::string name = kRunnerSchemes[k].name;
    expected += name +
                "\tTotale messaggi senza bilanciamento: " + std::to_string(totals[k]) +
                "\n" + name + "\tTotale messaggi con bilanciamento: " +
                std::to_string(SaturatingAdd(totals[k], bil[k])) + "\n";
  }
  Check(ReadAll("totale.dat") == expected);
  return 0;
}
