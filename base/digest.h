// SHA-256 digests and how they are shown.  A digest ties a campaign's
// results to the simulator that made them, names a jobs file after its
// content, and seeds the simulator's deterministic random source; it is
// shown and stored as 64 lowercase hex digits.
#ifndef BASE_DIGEST_H_
#define BASE_DIGEST_H_

#include <cstddef>
#include <string>
#include <string_view>

#include <openssl/evp.h>

// SHA-256 of data[0..n) into out[0..32).
void Sha256(const unsigned char* data, size_t n, unsigned char out[32]);

// `length` bytes as lowercase hex, two digits a byte.
std::string HexDigits(const unsigned char* bytes, size_t length);

// The SHA-256 of `text` as 64 lowercase hex digits.
std::string Sha256Hex(std::string_view text);

// A digest of data that comes in pieces (a file read a block at a time).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(const void* data, size_t n);
  // The digest of everything given, as 64 lowercase hex digits.  Call once.
  std::string FinishHex();

 private:
  EVP_MD_CTX* context_;
};

#endif  // BASE_DIGEST_H_
