#include "simulator/memoria.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "base/decimal.h"
#include "simulator/classiclkh.h"
#include "simulator/tipi.h"
#include "simulator/tree.h"

int SubsetTreeInlineKeys(const enviroment& ambiente) {
  const uint64_t revoked = static_cast<uint64_t>(
      std::max(1, std::min(ambiente.finale, ambiente.numero_utenti)));
  const uint64_t d = static_cast<uint64_t>(std::max(ambiente.numerofigli, 2));
  // The levels of a tree of d children over 2t - 1 leaves.
  int levels = 0;
  for (uint64_t reach = 1; reach < 2 * revoked - 1 && levels < kClassicLkhInlineKeys;
       reach *= d) {
    ++levels;
  }
  return std::clamp(levels, 2, kClassicLkhInlineKeys);
}

uint64_t EstimatedPeakBytes(const enviroment& ambiente, int32_t numerofoglie) {
  const uint64_t leaves = static_cast<uint64_t>(std::max(numerofoglie, 0));
  const uint64_t users = static_cast<uint64_t>(std::max(ambiente.numero_utenti, 0));
  const uint64_t d = static_cast<uint64_t>(std::max(ambiente.numerofigli, 2));
  // By leaf: a record in each of the two user arrays (HSD's, in the SD tree,
  // and Classic LKH's) and a bit of the enabled users.  The revoked list
  // takes only the pages its revocations are written to.
  uint64_t bytes = leaves * (UserRecordBytes(SubsetTreeInlineKeys(ambiente)) +
                             UserRecordBytes(kClassicLkhInlineKeys)) +
                   leaves / 8;
  // The Classic LKH tree of the users admitted at the start: a leaf each, a
  // slot and a quarter each in the index of leaves, and at least the inner
  // nodes of a full tree of d children, each with its table.
  bytes += users * kLeafNodeBytes + (users + users / 4) * kLeafIndexSlotBytes;
  if (users > 1) {
    bytes += (users - 1 + d - 2) / (d - 1) * InnerNodeBytes(static_cast<int32_t>(d));
  }
  return bytes;
}

namespace {

constexpr uint64_t kKiB = 1024;

// The number that `text` starts with: its leading digits, whatever follows
// them (" kB", a newline); nullopt when it starts with no digit or the
// number passes 64 bits.
std::optional<uint64_t> LeadingNumber(std::string_view text) {
  const size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
  uint64_t value = 0;
  if (!ParseUnsignedDecimal(text.substr(0, digits), UINT64_MAX, &value)) {
    return std::nullopt;
  }
  return value;
}

// The value of field `name` ("Name:   123 kB") of a meminfo text, in bytes.
std::optional<uint64_t> MeminfoField(std::string_view meminfo, std::string_view name) {
  size_t at = 0;
  while (at < meminfo.size()) {
    size_t end = meminfo.find('\n', at);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(at, end - at);
    at = end + 1;
    if (line.size() <= name.size() || line.substr(0, name.size()) != name ||
        line[name.size()] != ':') {
      continue;
    }
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    const std::optional<uint64_t> kib = LeadingNumber(line);
    if (!kib) return std::nullopt;
    return *kib * kKiB;
  }
  return std::nullopt;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A cgroup file's one number; nullopt for "max", a missing file or anything
// else.
std::optional<uint64_t> CgroupNumber(const std::string& path) {
  const std::optional<std::string> text = ReadFile(path);
  if (!text) return std::nullopt;
  return LeadingNumber(*text);
}

// What memory.max leaves beyond memory.current in the process's cgroup v2 and
// in every cgroup above it, the least of them.
std::optional<uint64_t> CgroupRoom(const MemorySources& sources) {
  const std::optional<std::string> self = ReadFile(sources.self_cgroup);
  if (!self) return std::nullopt;
  // The v2 line: "0::/path".
  std::string path;
  std::istringstream lines(*self);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  }
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::optional<uint64_t> room;
  while (true) {
    const std::string dir = sources.cgroup_root + (path == "/" ? "" : path);
    const std::optional<uint64_t> max = CgroupNumber(dir + "/memory.max");
    if (max) {
      const uint64_t current = CgroupNumber(dir + "/memory.current").value_or(0);
      const uint64_t left = *max > current ? *max - current : 0;
      room = room ? std::min(*room, left) : left;
    }
    if (path == "/") break;
    const size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return room;
}

// What a resource limit leaves beyond `used`; nullopt when unlimited.
std::optional<uint64_t> RlimitRoom(int resource, uint64_t used) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  const uint64_t cap = static_cast<uint64_t>(limit.rlim_cur);
  return cap > used ? cap - used : 0;
}

void Least(std::optional<uint64_t>& least, const std::optional<uint64_t>& value) {
  if (value) least = least ? std::min(*least, *value) : *value;
}

}  // namespace

std::optional<uint64_t> MeminfoAvailable(std::string_view meminfo) {
  const std::optional<uint64_t> available = MeminfoField(meminfo, "MemAvailable");
  if (!available) return std::nullopt;
  return *available + MeminfoField(meminfo, "SwapFree").value_or(0);
}

std::optional<uint64_t> MemoryAllowed(const MemorySources& sources) {
  std::optional<uint64_t> least;
  if (const std::optional<std::string> meminfo = ReadFile(sources.meminfo)) {
    Least(least, MeminfoAvailable(*meminfo));
  }
  Least(least, CgroupRoom(sources));
  if (sources.rlimits) {
    // statm: the sizes, in pages, of the whole address space (first) and of
    // the data segment and stack (sixth).
    uint64_t size = 0, data = 0;
    if (const std::optional<std::string> statm = ReadFile("/proc/self/statm")) {
      std::istringstream fields(*statm);
      uint64_t skip = 0;
      fields >> size >> skip >> skip >> skip >> skip >> data;
    }
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    Least(least, RlimitRoom(RLIMIT_AS, size * page));
    Least(least, RlimitRoom(RLIMIT_DATA, data * page));
  }
  return least;
}
