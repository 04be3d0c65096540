#include "campagna/binary.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "simulator/errore.h"

std::string DefaultSimulator() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "progetto";
  return (self.parent_path() / "progetto").string();
}

bool CheckExecutable(const std::string& path, std::string* error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *error = Format("il simulatore %s non esiste (--progetto ne indica un altro)",
                    path.c_str());
    return false;
  }
  if (!S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) {
    *error = Format("il simulatore %s non e' un file eseguibile", path.c_str());
    return false;
  }
  return true;
}

std::optional<std::string> FileDigest(const std::string& path, std::string* error) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"),
                                                     std::fclose);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(),
                                                             EVP_MD_CTX_free);
  if (!in) {
    *error = Format("impossibile leggere il simulatore %s: %s", path.c_str(),
                    std::strerror(errno));
    return std::nullopt;
  }
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    *error = "impossibile calcolare l'impronta SHA-256 del simulatore";
    return std::nullopt;
  }
  unsigned char buffer[1 << 16];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), in.get())) > 0) {
    if (EVP_DigestUpdate(context.get(), buffer, n) != 1) {
      *error = "impossibile calcolare l'impronta SHA-256 del simulatore";
      return std::nullopt;
    }
  }
  if (std::ferror(in.get())) {
    *error = Format("impossibile leggere il simulatore %s", path.c_str());
    return std::nullopt;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    *error = "impossibile calcolare l'impronta SHA-256 del simulatore";
    return std::nullopt;
  }
  return HexDigits(digest, length);
}

std::string HexDigits(const unsigned char* bytes, unsigned int length) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[bytes[i] >> 4];
    hex += kHex[bytes[i] & 15];
  }
  return hex;
}
