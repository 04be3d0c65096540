// Random sources for the draws of a run: which users are revoked and how many
// join.  The library never creates its own source; the caller passes one in
// and keeps ownership.
//
// A draw takes 4 bytes from the source, reads them as a signed 32-bit integer
// (little-endian) and takes its absolute value: 2^31 for the most negative
// value.  Callers reduce it modulo the size of their range.
#ifndef SIMULATOR_CASUALE_H_
#define SIMULATOR_CASUALE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills buf[0..n).  When the source fails it throws FatalError carrying the
  // source's own error text.
  virtual void Fill(unsigned char* buf, size_t n) = 0;
};

// One draw: the absolute value of 4 bytes read as a signed 32-bit integer.
uint32_t DrawAbs(RandomSource& source);

// OpenSSL's RAND_bytes.  On failure the error text is that of the last
// OpenSSL error (ERR_error_string of ERR_get_error), with no newline.
class OpenSslRandom : public RandomSource {
 public:
  void Fill(unsigned char* buf, size_t n) override;
};

// The deterministic source of `-s N`.  Block b (b = 0, 1, 2, ...) is the
// SHA-256 digest of 12 bytes: N as a 32-bit two's-complement big-endian
// integer, then b as a 64-bit big-endian integer.  The bytes of blocks 0, 1,
// 2, ... are handed out in order, so each draw takes the next 4 of them.
class SeededRandom : public RandomSource {
 public:
  explicit SeededRandom(int32_t seed) : seed_(seed) {}
  void Fill(unsigned char* buf, size_t n) override;

 private:
  void NextBlock();
  int32_t seed_;
  uint64_t block_ = 0;
  unsigned char bytes_[32] = {};
  size_t used_ = sizeof(bytes_);  // bytes of the current block handed out
};

// A scripted source for tests: each 4-byte draw yields the next scripted
// signed value.  After the script, or after `fail_after` draws, it fails with
// `failure_text`.
class ScriptedRandom : public RandomSource {
 public:
  explicit ScriptedRandom(std::vector<int32_t> values,
                          std::string failure_text = "scripted source exhausted")
      : values_(std::move(values)), failure_text_(std::move(failure_text)) {}
  void Fill(unsigned char* buf, size_t n) override;
  size_t draws() const { return next_; }

 private:
  std::vector<int32_t> values_;
  std::string failure_text_;
  size_t next_ = 0;
};

#endif  // SIMULATOR_CASUALE_H_
