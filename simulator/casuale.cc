/*
 * Turns source bytes into draws and supplies three sources for them. DrawAbs asks a RandomSource
 * for four bytes, which come from RAND_bytes, from numbered SHA-256 blocks or from a scripted
 * list. A source that cannot deliver throws FatalError.
 */
#include "simulator/casuale.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cassert>
#include <climits>

#include "base/digest.h"
#include "simulator/errore.h"

uint32_t DrawAbs(RandomSource& source) {
  unsigned char b[4];
  source.Fill(b, sizeof(b));
  uint32_t bits = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                  static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  // Bytes FE FF FF FF read as -2 and give 2.
  int32_t r = static_cast<int32_t>(bits);
  // |INT32_MIN| = 2^31 fits the unsigned result.
  return r < 0 ? 0u - bits : bits;
}

void OpenSslRandom::Fill(unsigned char* buf, size_t n) {
  assert(n <= INT_MAX);
  if (RAND_bytes(buf, static_cast<int>(n)) != 1) {
    throw FatalError(ERR_error_string(ERR_get_error(), nullptr));
  }
}

void SeededRandom::NextBlock() {
  unsigned char input[12];
  uint32_t s = static_cast<uint32_t>(seed_);
  for (int k = 0; k < 4; ++k) input[k] = static_cast<unsigned char>(s >> (24 - 8 * k));
  for (int k = 0; k < 8; ++k) {
    input[4 + k] = static_cast<unsigned char>(block_ >> (56 - 8 * k));
  }
  Sha256(input, sizeof(input), bytes_);
  ++block_;
  used_ = 0;
}

void SeededRandom::Fill(unsigned char* buf, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    // used_ starts at 32, so the first byte asked for builds block 0.
    if (used_ == sizeof(bytes_)) NextBlock();
    buf[k] = bytes_[used_++];
  }
}

void ScriptedRandom::Fill(unsigned char* buf, size_t n) {
  assert(n == 4);
  if (next_ >= values_.size()) throw FatalError(failure_text_);
  // Written low byte first, as DrawAbs reads it: a scripted -5 draws as 5.
  uint32_t bits = static_cast<uint32_t>(values_[next_++]);
  for (size_t k = 0; k < n; ++k) buf[k] = static_cast<unsigned char>(bits >> (8 * k));
}
