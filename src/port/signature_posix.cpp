// POSIX hashing and signature check: OpenSSL 3 libcrypto (EVP only, link -lcrypto).
#include "port/signature.h"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/err.h>

namespace port {
namespace {

EVP_MD_CTX* NewSha256Context() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    ctx = nullptr;
  }
  return ctx;
}

// The EVP_PKEY for an uncompressed P-256 point, or null when it is not a point on the
// curve (the decoder checks that).
EVP_PKEY* ImportPublicKey(const uint8_t publicKey[kP256PublicKeySize]) {
  if (publicKey[0] != 0x04) return nullptr;  // only the uncompressed form is accepted
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(publicKey), kP256PublicKeySize),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    pkey = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  return pkey;
}

// DER form of r||s as libcrypto wants it; returns its length, 0 on failure.
// A DER P-256 signature is at most 72 bytes.
int RawToDer(const uint8_t signature[kP256SignatureSize], uint8_t (&der)[80]) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (sig == nullptr) return 0;
  BIGNUM* r = BN_bin2bn(signature, 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature + 32, 32, nullptr);
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return 0;
  }
  int length = i2d_ECDSA_SIG(sig, nullptr);
  if (length <= 0 || length > static_cast<int>(sizeof der)) {
    length = 0;
  } else {
    uint8_t* p = der;
    length = i2d_ECDSA_SIG(sig, &p);
  }
  ECDSA_SIG_free(sig);
  return length > 0 ? length : 0;
}

}  // namespace

Sha256::Sha256() noexcept : state_(NewSha256Context()) {}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state_)); }

Sha256::Sha256(Sha256&& other) noexcept : state_(other.state_), failed_(other.failed_) {
  other.state_ = nullptr;
  other.failed_ = false;
}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state_));
    state_ = other.state_;
    failed_ = other.failed_;
    other.state_ = nullptr;
    other.failed_ = false;
  }
  return *this;
}

void Sha256::Update(const void* data, size_t size) noexcept {
  if (size == 0) return;
  if (state_ == nullptr || EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(state_), data, size) != 1) failed_ = true;
}

bool Sha256::Final(Sha256Digest& out) noexcept {
  auto* ctx = static_cast<EVP_MD_CTX*>(state_);
  unsigned int length = 0;
  bool ok = !failed_ && ctx != nullptr && EVP_DigestFinal_ex(ctx, out.data(), &length) == 1 && length == out.size();
  if (!ok) out.fill(0);
  failed_ = false;
  if (ctx == nullptr) {
    state_ = NewSha256Context();
  } else if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    failed_ = true;
  }
  return ok;
}

bool VerifyP256(const uint8_t publicKey[kP256PublicKeySize], const void* message, size_t size,
                const uint8_t signature[kP256SignatureSize]) noexcept {
  uint8_t der[80];
  int derLength = RawToDer(signature, der);
  EVP_PKEY* pkey = derLength == 0 ? nullptr : ImportPublicKey(publicKey);
  if (pkey == nullptr) {
    ERR_clear_error();
    return false;
  }
  bool valid = false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx != nullptr && EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, pkey, nullptr) == 1 &&
      EVP_DigestVerifyUpdate(ctx, message, size) == 1) {
    // 1 is valid, 0 is a bad signature, below 0 an error (r or s out of range, ...).
    valid = EVP_DigestVerifyFinal(ctx, der, static_cast<size_t>(derLength)) == 1;
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  if (!valid) ERR_clear_error();  // a rejected input is an answer, not an error to keep
  return valid;
}

}  // namespace port
