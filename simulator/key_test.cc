/*
 * Checks key renewal against a known digest, DrawAbs on scripted values, and the seeded source for
 * repeatability and for the bytes of its first block.
 */
#include "simulator/key.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/digest.h"
#include "simulator/casuale.h"
#include "simulator/errore.h"

TEST(GetNewKey, IsSha1OfTheTwentyBytes) {
  chiave k{};  // twenty zero bytes
  EXPECT_EQ(GetNewKey(k), 1);
  // SHA-1 of 20 zero bytes.
  const chiave expected = {0x67, 0x68, 0x03, 0x3e, 0x21, 0x64, 0x68, 0x24, 0x7b, 0xd0,
                           0x31, 0xa0, 0xa2, 0xd9, 0x87, 0x6d, 0x79, 0x81, 0x8f, 0x8f};
  EXPECT_EQ(k, expected);
}

TEST(DrawAbs, ReadsSignedLittleEndianAndTakesAbsoluteValue) {
  // The absolute value of INT32_MIN, 2147483648, does not fit in an int32_t, so the result has to
  // be unsigned.
  ScriptedRandom source({0, 7, -7, INT32_MAX, INT32_MIN});
  EXPECT_EQ(DrawAbs(source), 0u);
  EXPECT_EQ(DrawAbs(source), 7u);
  EXPECT_EQ(DrawAbs(source), 7u);
  EXPECT_EQ(DrawAbs(source), 2147483647u);
  EXPECT_EQ(DrawAbs(source), 2147483648u);
  // The five scripted values are used up, and a sixth draw must end in the fatal error.
  EXPECT_THROW(DrawAbs(source), FatalError);
}

TEST(SeededRandom, SameSeedSameBytesOtherSeedOtherBytes) {
  SeededRandom a(1), b(1), c(2);
  std::vector<uint32_t> da, db, dc;
  for (int k = 0; k < 20; ++k) {  // crosses a block boundary (8 draws a block)
    da.push_back(DrawAbs(a));
    db.push_back(DrawAbs(b));
    dc.push_back(DrawAbs(c));
  }
  EXPECT_EQ(da, db);
  EXPECT_NE(da, dc);
}

TEST(SeededRandom, FirstBlockIsSha256OfSeedAndCounter) {
  // Block 0 of seed 1: SHA-256 of 00 00 00 01 followed by eight zero bytes.
  unsigned char input[12] = {0, 0, 0, 1};
  unsigned char digest[32];
  Sha256(input, sizeof(input), digest);
  SeededRandom source(1);
  unsigned char got[32];
  // Asks for 32 bytes, exactly one digest, so the comparison stays within block 0.
  source.Fill(got, sizeof(got));
  EXPECT_EQ(0, memcmp(got, digest, sizeof(got)));
}
