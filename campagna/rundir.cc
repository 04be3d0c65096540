#include "campagna/rundir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/atomicfile.h"
#include "campagna/schemes.h"

namespace {

// The files a run leaves: the simulator's result files (the driver's own,
// those of every scheme, its two summaries) and campagna's own two.
const std::vector<std::string>& RunFileNames() {
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> names(std::begin(kDriverFiles), std::end(kDriverFiles));
    for (const RunScheme& scheme : kRunSchemes) {
      names.insert(names.end(), scheme.files.begin(), scheme.files.end());
    }
    for (const char* name :
         {"riassunto.dat", "totale.dat", kRunInfoFile, kRunOutputFile}) {
      names.push_back(name);
    }
    return names;
  }();
  return kNames;
}

// The names of the directory open at `fd`, each with what lstat says of it.
// False with the cause when it cannot be read.
bool List(int fd, std::vector<std::pair<std::string, mode_t>>* entries,
          std::string* error) {
  const int copy = dup(fd);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(copy >= 0 ? fdopendir(copy) : nullptr, closedir);
  if (!dir) {
    if (copy >= 0) close(copy);
    *error = std::strerror(errno);
    return false;
  }
  errno = 0;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      *error = name + ": " + std::strerror(errno);
      return false;
    }
    entries->emplace_back(name, st.st_mode);
  }
  if (errno != 0) {
    *error = std::strerror(errno);
    return false;
  }
  return true;
}

// Opens `dir` as a directory, refusing a symbolic link.
int OpenDirectory(const std::string& dir, std::string* error) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *error = errno == ELOOP || errno == ENOTDIR
                 ? "it is a symbolic link or not a directory"
                 : std::string(std::strerror(errno));
  }
  return fd;
}

// Checks the entries of a run directory; false with the cause at the first
// that does not belong there.
bool CheckEntries(const std::vector<std::pair<std::string, mode_t>>& entries,
                  RunDirectoryContents* contents, std::string* error) {
  for (const auto& [name, mode] : entries) {
    if (!IsRunFileName(name)) {
      *error = "it holds " + name + ", which no run writes";
      return false;
    }
    if (!S_ISREG(mode)) {
      *error = "its " + name + " is not a regular file";
      return false;
    }
    contents->empty = false;
    for (const std::string ours : {kRunInfoFile, kRunOutputFile}) {
      contents->ours |= name == ours || name == AtomicFile::TemporaryName(ours);
    }
  }
  return true;
}

}  // namespace

bool IsRunFileName(std::string_view name) {
  for (const std::string& file : RunFileNames()) {
    if (name == file || name == AtomicFile::TemporaryName(file)) return true;
  }
  return false;
}

bool InspectRunDirectory(const std::string& dir, RunDirectoryContents* contents,
                         std::string* error) {
  const int fd = OpenDirectory(dir, error);
  if (fd < 0) return false;
  std::vector<std::pair<std::string, mode_t>> entries;
  const bool listed = List(fd, &entries, error);
  close(fd);
  *contents = RunDirectoryContents();
  return listed && CheckEntries(entries, contents, error);
}

bool RemoveRunFiles(const std::string& dir, bool remove_directory, std::string* error) {
  const int fd = OpenDirectory(dir, error);
  if (fd < 0) return false;
  std::vector<std::pair<std::string, mode_t>> entries;
  RunDirectoryContents contents;
  bool ok = List(fd, &entries, error) && CheckEntries(entries, &contents, error);
  for (size_t i = 0; ok && i < entries.size(); ++i) {
    // unlinkat removes the name itself: were it replaced by a link since it
    // was looked at, the link would go, never what it points to.
    if (unlinkat(fd, entries[i].first.c_str(), 0) != 0 && errno != ENOENT) {
      *error = entries[i].first + ": " + std::strerror(errno);
      ok = false;
    }
  }
  close(fd);
  if (ok && remove_directory && rmdir(dir.c_str()) != 0) {
    *error = std::strerror(errno);
    ok = false;
  }
  return ok;
}

std::string MakeTemporaryDirectory(const std::string& name, std::string* error) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + name + ".XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    *error = pattern + ": " + std::strerror(errno);
    return {};
  }
  return pattern;
}
