// The reference SHA-256 on POSIX: port::Sha256, which is libcrypto's.
#include "sha256_reference.h"

bool ReferenceSha256(const uint8_t* data, size_t size, port::Sha256Digest& out) {
  port::Sha256 sha;
  sha.Update(data, size);
  return sha.Final(out);
}
