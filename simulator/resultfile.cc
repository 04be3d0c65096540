#include "simulator/resultfile.h"

#include <cassert>

#include "simulator/errore.h"

namespace {

// The session open on this thread, if any.
thread_local AppendSession* current_session = nullptr;

}  // namespace

AppendSession::AppendSession() {
  assert(current_session == nullptr);
  current_session = this;
}

AppendSession::~AppendSession() { current_session = nullptr; }

std::FILE* AppendSession::Open(const char* name) {
  for (auto& [open_name, file] : files_) {
    if (open_name == name) return file.get();
  }
  FilePtr file(std::fopen(name, "a"));
  if (!file) return nullptr;
  // Unbuffered: each append goes straight to the file, and nothing of a
  // failed one is left behind to be written later.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  files_.emplace_back(name, std::move(file));
  return files_.back().second.get();
}

bool AppendToFile(const char* file, const std::string& text) {
  if (current_session == nullptr) {
    FilePtr f(std::fopen(file, "a"));
    if (!f) return false;
    bool written = std::fwrite(text.data(), 1, text.size(), f.get()) == text.size();
    return std::fclose(f.release()) == 0 && written;
  }
  std::FILE* f = current_session->Open(file);
  if (f == nullptr) return false;
  // Each append stands on its own, as with a file opened for it: an error
  // of an earlier one is forgotten.
  std::clearerr(f);
  return std::fwrite(text.data(), 1, text.size(), f) == text.size();
}

void AppendOrFail(const char* file, const std::string& text) {
  if (!AppendToFile(file, text))
    throw FatalError(Format("Impossibile salvare su file %s\n", file));
}
