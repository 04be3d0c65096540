#include "simulator/resultfile.h"

#include "simulator/errore.h"

bool AppendToFile(const char* file, const std::string& text) {
  FilePtr f(std::fopen(file, "a"));
  if (!f) return false;
  bool written = std::fwrite(text.data(), 1, text.size(), f.get()) == text.size();
  return std::fclose(f.release()) == 0 && written;
}

void AppendOrFail(const char* file, const std::string& text) {
  if (!AppendToFile(file, text))
    throw FatalError(Format("Impossibile salvare su file %s\n", file));
}
