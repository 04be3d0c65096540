// The least work that the key lists of a simulation must do: a given number
// of deliveries and withdrawals of 4-byte key numbers into compact per-user
// records, visiting the users in ascending order, with nothing else (no key
// tree, no cover, no check).  scripts/bench runs it with the counts of a
// simulator run and compares the two times per delivery: their ratio is how
// far the simulator is from this limit.
//
//   delivery_kernel USERS DELIVERIES WITHDRAWALS SWEEPS
//
// The work is spread evenly over SWEEPS passes over the USERS records (a
// simulator run makes one re-keying per scheme and round, each reaching every
// user).  In a pass each user first withdraws its share of keys -- finding
// the newest entry of a level and removing it -- then receives its share, at
// the head.  Prints the time of the passes alone, without setting up.
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

namespace {

// One user's keys, oldest first: keys[count-1] is the newest.  A key number
// is (pass << 4) | level.
struct alignas(64) Record {
  uint32_t count;
  uint32_t keys[15];
};
constexpr uint32_t kSlots = 15;
constexpr uint32_t kLevels = 12;  // keys a user starts with

// The share of `total` operations that falls to item `k` of `n`.
uint64_t Share(uint64_t total, uint64_t n, uint64_t k) {
  return total / n + (k < total % n ? 1 : 0);
}

void Withdraw(Record& r, uint32_t level) {
  for (uint32_t p = r.count; p-- > 0;) {
    if ((r.keys[p] & 15) == level) {
      for (uint32_t q = p + 1; q < r.count; ++q) r.keys[q - 1] = r.keys[q];
      --r.count;
      return;
    }
  }
}

void Deliver(Record& r, uint32_t key) {
  if (r.count == kSlots) {  // full: the oldest key goes
    for (uint32_t q = 1; q < kSlots; ++q) r.keys[q - 1] = r.keys[q];
    --r.count;
  }
  r.keys[r.count++] = key;
}

uint64_t Number(const char* text) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') {
    std::fprintf(stderr, "delivery_kernel: not a number: %s\n", text);
    std::exit(2);
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: delivery_kernel USERS DELIVERIES WITHDRAWALS SWEEPS\n");
    return 2;
  }
  const uint64_t users = Number(argv[1]);
  const uint64_t deliveries = Number(argv[2]);
  const uint64_t withdrawals = Number(argv[3]);
  const uint64_t sweeps = Number(argv[4]);
  if (users == 0 || sweeps == 0) {
    std::fprintf(stderr, "delivery_kernel: USERS and SWEEPS must be positive\n");
    return 2;
  }
  std::unique_ptr<Record[]> records(new (std::nothrow) Record[users]);
  if (!records) {
    std::fprintf(stderr, "delivery_kernel: out of memory\n");
    return 1;
  }
  for (uint64_t u = 0; u < users; ++u) {
    records[u].count = kLevels;
    for (uint32_t l = 0; l < kLevels; ++l) records[u].keys[l] = kLevels - 1 - l;
  }

  const auto start = std::chrono::steady_clock::now();
  for (uint64_t s = 0; s < sweeps; ++s) {
    const uint64_t pass_deliveries = Share(deliveries, sweeps, s);
    const uint64_t pass_withdrawals = Share(withdrawals, sweeps, s);
    const uint32_t stamp = static_cast<uint32_t>(s + 1) << 4;
    // Users below `more_w` (`more_d`) take one withdrawal (delivery) more.
    const uint64_t w_each = pass_withdrawals / users, more_w = pass_withdrawals % users;
    const uint64_t d_each = pass_deliveries / users, more_d = pass_deliveries % users;
    for (uint64_t u = 0; u < users; ++u) {
      Record& r = records[u];
      const uint64_t w = w_each + (u < more_w ? 1 : 0);
      const uint64_t d = d_each + (u < more_d ? 1 : 0);
      for (uint64_t l = 0; l < w; ++l) Withdraw(r, static_cast<uint32_t>(l % kSlots));
      for (uint64_t l = d; l-- > 0;) Deliver(r, stamp | static_cast<uint32_t>(l % kSlots));
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  uint64_t check = 0;
  for (uint64_t u = 0; u < users; ++u) check += records[u].count + records[u].keys[0];
  std::printf("seconds %.6f check %" PRIu64 "\n", seconds, check);
  return 0;
}
