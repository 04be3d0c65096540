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
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/work_dir.h"
#include "simulator/errore.h"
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

// Which files are columns, by `nomefile` index, for settings 1, 2 and 3.
constexpr int kSelected[3][kNumeroFile] = {
    {1, 0, 1, 1, 1, 1, 1, 1, 0, 1},
    {1, 1, 0, 0, 0, 0, 1, 0, 1, 0},
    {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
};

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
    Check(ReadAll("riassunto.dat") == ModelRiassunto(files, kSelected[algoritmi - 1]));
  } catch (const FatalError& e) {
    Check(algoritmi < 1 || algoritmi > 3);
    Check(e.message() == "Errore interno\n" && e.status() == kExitFatal);
    // The summary is replaced whole or not at all: none was written.
    Check(!std::ifstream("riassunto.dat").is_open());
  }

  // Somma reads the two bil files, nomefile entries 8 and 9.
  const int64_t bil_lkh = ModelSomma(files[8]);
  const int64_t bil_hsd = ModelSomma(files[9]);
  Check(Somma(nomefile[8]) == bil_lkh && Somma(nomefile[9]) == bil_hsd);

  const int64_t totlkh = input.ConsumeIntegral<int64_t>();
  const int64_t tothsd = input.ConsumeIntegral<int64_t>();
  Totale(totlkh, tothsd);
  const std::string expected =
      "HSD\tTotale messaggi senza bilanciamento: " + std::to_string(tothsd) +
      "\nHSD\tTotale messaggi con bilanciamento: " +
      std::to_string(SaturatingAdd(tothsd, bil_hsd)) +
      "\nLKH\tTotale messaggi senza bilanciamento: " + std::to_string(totlkh) +
      "\nLKH\tTotale messaggi con bilanciamento: " +
      std::to_string(SaturatingAdd(totlkh, bil_lkh)) + "\n";
  Check(ReadAll("totale.dat") == expected);
  return 0;
}
