// Manifest signing for the tools, on OpenSSL 3 libcrypto (EVP and provider APIs only).
#include "sign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace pack {
namespace {

void Complain(const char* what, const char* name) {
  unsigned long error = ERR_get_error();
  char text[256] = "";
  if (error != 0) ERR_error_string_n(error, text, sizeof text);
  std::fprintf(stderr, "%s %s%s%s\n", what, name, error != 0 ? ": " : "", text);
  ERR_clear_error();
}

// Creates name, which must not exist, with the given mode (not widened by the umask's
// absence: fchmod sets it exactly). Returns null when it exists or cannot be made.
FILE* CreateNew(const char* name, mode_t mode) {
  int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  FILE* file = fchmod(fd, mode) == 0 ? fdopen(fd, "w") : nullptr;
  if (file == nullptr) {
    close(fd);
    unlink(name);
  }
  return file;
}

// Flushes to disk and closes; false when any write failed.
bool CloseWritten(FILE* file) {
  bool ok = std::fflush(file) == 0 && fsync(fileno(file)) == 0;
  return std::fclose(file) == 0 && ok;
}

// A password callback that refuses: an encrypted key fails instead of prompting.
int NoPassword(char*, int, int, void*) { return 0; }

bool IsP256(EVP_PKEY* pkey) {
  char group[64] = "";
  return EVP_PKEY_is_a(pkey, "EC") &&
         EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) == 1 &&
         std::strcmp(group, SN_X9_62_prime256v1) == 0;
}

// Loads a private (secret) or public PEM key that must be EC P-256; null otherwise.
EVP_PKEY* LoadP256(const char* name, bool secret) {
  FILE* file = std::fopen(name, "r");
  if (file == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", name);
    return nullptr;
  }
  EVP_PKEY* pkey = secret ? PEM_read_PrivateKey(file, nullptr, NoPassword, nullptr)
                          : PEM_read_PUBKEY(file, nullptr, NoPassword, nullptr);
  std::fclose(file);
  if (pkey == nullptr) {
    Complain("no usable key in", name);
  } else if (!IsP256(pkey)) {
    std::fprintf(stderr, "%s is not an EC P-256 key\n", name);
    EVP_PKEY_free(pkey);
    pkey = nullptr;
  }
  return pkey;
}

// The public point of a P-256 key read from pem, a public or (secret) a private key.
bool ReadPoint(const char* publicPem, bool secret, uint8_t publicKey[port::kP256PublicKeySize]) {
  EVP_PKEY* pkey = LoadP256(publicPem, secret);
  if (pkey == nullptr) return false;
  // X and Y rather than the encoded point, so a key stored compressed comes out the same.
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  bool ok = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
            EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1 &&
            BN_bn2binpad(x, publicKey + 1, 32) == 32 && BN_bn2binpad(y, publicKey + 33, 32) == 32;
  publicKey[0] = 0x04;
  if (!ok) Complain("cannot read the point of", publicPem);
  BN_free(x);
  BN_free(y);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace

bool GenerateP256KeyPair(const char* secretPem, const char* publicPem) {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (pkey == nullptr) {
    Complain("cannot make a key for", secretPem);
    return false;
  }
  bool ok = false;
  FILE* secret = CreateNew(secretPem, 0600);
  if (secret == nullptr) {
    std::fprintf(stderr, "cannot create %s (it must not exist yet)\n", secretPem);
  } else {
    FILE* pub = CreateNew(publicPem, 0644);
    if (pub == nullptr) {
      std::fprintf(stderr, "cannot create %s (it must not exist yet)\n", publicPem);
      std::fclose(secret);
      unlink(secretPem);
    } else {
      // PEM_write_PrivateKey writes PKCS#8 ("BEGIN PRIVATE KEY"); no cipher, no password.
      bool secretOk = PEM_write_PrivateKey(secret, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
      bool publicOk = PEM_write_PUBKEY(pub, pkey) == 1;
      secretOk = CloseWritten(secret) && secretOk;
      publicOk = CloseWritten(pub) && publicOk;
      ok = secretOk && publicOk;
      if (!ok) {
        Complain("cannot write", secretOk ? publicPem : secretPem);
        unlink(secretPem);
        unlink(publicPem);
      }
    }
  }
  EVP_PKEY_free(pkey);
  return ok;
}

bool SignP256(const char* secretPem, const void* message, size_t size, uint8_t signature[port::kP256SignatureSize]) {
  EVP_PKEY* pkey = LoadP256(secretPem, true);
  if (pkey == nullptr) return false;
  bool ok = false;
  std::vector<uint8_t> der;
  size_t derLength = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx != nullptr && EVP_DigestSignInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, pkey, nullptr) == 1 &&
      EVP_DigestSign(ctx, nullptr, &derLength, static_cast<const uint8_t*>(message), size) == 1) {
    der.resize(derLength);
    if (EVP_DigestSign(ctx, der.data(), &derLength, static_cast<const uint8_t*>(message), size) == 1) {
      // libcrypto gives DER (SEQUENCE of two INTEGERs); the canonical form is r||s.
      const uint8_t* p = der.data();
      ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLength));
      if (sig != nullptr) {
        ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), signature, 32) == 32 &&
             BN_bn2binpad(ECDSA_SIG_get0_s(sig), signature + 32, 32) == 32;
        ECDSA_SIG_free(sig);
      }
    }
  }
  if (!ok) Complain("cannot sign with", secretPem);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

bool ReadP256PublicKey(const char* publicPem, uint8_t publicKey[port::kP256PublicKeySize]) {
  return ReadPoint(publicPem, false, publicKey);
}

bool ReadP256PublicKeyOfSecret(const char* secretPem, uint8_t publicKey[port::kP256PublicKeySize]) {
  return ReadPoint(secretPem, true, publicKey);
}

}  // namespace pack
