/*
 * Holds the one-call and the piecewise digest to the same known values, then checks the hex digits
 * alone.
 */
#include "base/digest.h"

#include <gtest/gtest.h>

namespace {

TEST(Digest, KnownDigestsWholeAndInPieces) {
  const struct {
    std::string text;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000, 'a'),
       "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 10));
    EXPECT_EQ(Sha256Hex(c.text), c.hex);
    Sha256Hasher hasher;
    // Pieces of 7 do not line up with SHA-256's 64-byte blocks; 1000 bytes end in a piece of 6.
    // Empty text gets no Update() at all.
    for (size_t i = 0; i < c.text.size(); i += 7) {
      hasher.Update(c.text.data() + i, std::min<size_t>(7, c.text.size() - i));
    }
    EXPECT_EQ(hasher.FinishHex(), c.hex);
  }
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(HexDigits(bytes, 4), "000fa5ff");
}

}  // namespace
