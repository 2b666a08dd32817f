// The reference SHA-256 on Windows: CNG, called here rather than through port::Sha256,
// which uses the CPU's SHA extensions where it has them.
#include "sha256_reference.h"

#include <windows.h>
#include <bcrypt.h>

bool ReferenceSha256(const uint8_t* data, size_t size, port::Sha256Digest& out) {
  BCRYPT_ALG_HANDLE provider = nullptr;
  if (BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
  // The tests' messages are far below BCryptHashData's 32-bit length.
  ok = ok && BCryptHashData(hash, const_cast<UCHAR*>(data), static_cast<ULONG>(size), 0) >= 0;
  ok = ok && BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0) >= 0;
  if (hash != nullptr) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(provider, 0);
  return ok;
}
