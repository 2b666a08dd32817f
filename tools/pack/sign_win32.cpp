// The Windows build of kespack does not sign: the publisher's key is made and used with
// the Linux build, on OpenSSL (Windows' CNG would need PEM coding written by hand).
#include <cstdio>

#include "sign.h"

namespace pack {

namespace {

bool Unsupported() {
  std::fprintf(stderr, "making and using the publisher's key needs the Linux build of kespack\n");
  return false;
}

}  // namespace

bool GenerateP256KeyPair(const char*, const char*) { return Unsupported(); }

bool SignP256(const char*, const void*, size_t, uint8_t[port::kP256SignatureSize]) { return Unsupported(); }

bool ReadP256PublicKey(const char*, uint8_t[port::kP256PublicKeySize]) { return Unsupported(); }

bool ReadP256PublicKeyOfSecret(const char*, uint8_t[port::kP256PublicKeySize]) { return Unsupported(); }

}  // namespace pack
