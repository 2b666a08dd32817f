// Windows hashing and signature check: CNG from bcrypt.dll (link -lbcrypt), and SHA-256 on
// the CPU's SHA extensions where it has them.
#include "port/signature.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstring>
#include <new>

#include "port/sha256_x86.h"

namespace port {
namespace {

bool Succeeded(NTSTATUS status) { return status >= 0; }

// Algorithm providers are opened once and kept for the life of the process; CNG allows
// concurrent use of one provider handle by several threads. Null when it cannot be opened.
BCRYPT_ALG_HANDLE OpenProvider(const wchar_t* algorithm) {
  BCRYPT_ALG_HANDLE provider = nullptr;
  if (!Succeeded(BCryptOpenAlgorithmProvider(&provider, algorithm, nullptr, 0))) provider = nullptr;
  return provider;
}

BCRYPT_ALG_HANDLE Sha256Provider() {
  static const BCRYPT_ALG_HANDLE provider = OpenProvider(BCRYPT_SHA256_ALGORITHM);
  return provider;
}

BCRYPT_ALG_HANDLE EcdsaP256Provider() {
  static const BCRYPT_ALG_HANDLE provider = OpenProvider(BCRYPT_ECDSA_P256_ALGORITHM);
  return provider;
}

// A new hash object (CNG allocates its memory), or null.
BCRYPT_HASH_HANDLE NewSha256Hash() {
  BCRYPT_ALG_HANDLE provider = Sha256Provider();
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (provider == nullptr || !Succeeded(BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0))) hash = nullptr;
  return hash;
}

// Wine's CNG hashes at about 140 MB/s, slower than a download arrives, and the download
// waits for the hash at each file's end; the SHA extensions give the same digests about
// ten times as fast. Decided once, so every object of the process is of one kind.
bool UseShaExtensions() {
  static const bool use = CpuHasSha256Extensions();
  return use;
}

// state_ of a Sha256: a Sha256X86 where UseShaExtensions(), a CNG hash object otherwise;
// null when it could not be made.
void* NewHashState() {
  if (UseShaExtensions()) return new (std::nothrow) Sha256X86;
  return NewSha256Hash();
}

void DestroyHash(void* state) {
  if (state == nullptr) return;
  if (UseShaExtensions()) {
    delete static_cast<Sha256X86*>(state);
  } else {
    BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(state));
  }
}

}  // namespace

Sha256::Sha256() noexcept : state_(NewHashState()) {}

Sha256::~Sha256() { DestroyHash(state_); }

Sha256::Sha256(Sha256&& other) noexcept : state_(other.state_), failed_(other.failed_) {
  other.state_ = nullptr;
  other.failed_ = false;
}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    DestroyHash(state_);
    state_ = other.state_;
    failed_ = other.failed_;
    other.state_ = nullptr;
    other.failed_ = false;
  }
  return *this;
}

void Sha256::Update(const void* data, size_t size) noexcept {
  if (state_ == nullptr) {
    if (size != 0) failed_ = true;
    return;
  }
  if (UseShaExtensions()) {
    static_cast<Sha256X86*>(state_)->Update(data, size);
    return;
  }
  // BCryptHashData takes a 32-bit length, so long pieces go in several calls.
  auto* bytes = static_cast<UCHAR*>(const_cast<void*>(data));
  while (size != 0 && !failed_) {
    ULONG piece = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
    if (!Succeeded(BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(state_), bytes, piece, 0))) failed_ = true;
    bytes += piece;
    size -= piece;
  }
}

bool Sha256::Final(Sha256Digest& out) noexcept {
  if (UseShaExtensions()) {
    // Only its allocation can fail: a message begun without it is lost, and the next one
    // gets another try.
    const bool ok = state_ != nullptr && !failed_;
    if (state_ != nullptr) {
      static_cast<Sha256X86*>(state_)->Final(out);  // also starts the next message
    } else {
      state_ = NewHashState();
    }
    if (!ok) out.fill(0);
    failed_ = false;
    return ok;
  }
  bool ok = !failed_ && state_ != nullptr &&
            Succeeded(BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(state_), out.data(),
                                       static_cast<ULONG>(out.size()), 0));
  if (!ok) out.fill(0);
  // A finished CNG hash cannot take more data, so the next message gets a new object
  // (BCRYPT_HASH_REUSABLE_FLAG would avoid this but needs Windows 8).
  DestroyHash(state_);
  state_ = NewSha256Hash();
  failed_ = false;
  return ok;
}

bool VerifyP256(const uint8_t publicKey[kP256PublicKeySize], const void* message, size_t size,
                const uint8_t signature[kP256SignatureSize]) noexcept {
  if (publicKey[0] != 0x04) return false;  // only the uncompressed form is accepted

  Sha256 sha;
  sha.Update(message, size);
  Sha256Digest digest;
  if (!sha.Final(digest)) return false;

  BCRYPT_ALG_HANDLE provider = EcdsaP256Provider();
  if (provider == nullptr) return false;
  // BCRYPT_ECCPUBLIC_BLOB: the header, then X and Y, each 32 bytes big-endian.
  uint8_t blob[sizeof(BCRYPT_ECCKEY_BLOB) + 64];
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob, &header, sizeof header);
  std::memcpy(blob + sizeof header, publicKey + 1, 64);
  BCRYPT_KEY_HANDLE key = nullptr;
  if (!Succeeded(BCryptImportKeyPair(provider, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, blob, sizeof blob, 0)))
    return false;
  // CNG takes r||s as it is. STATUS_INVALID_SIGNATURE is the usual "no"; any other
  // failure is a no as well.
  NTSTATUS status = BCryptVerifySignature(key, nullptr, digest.data(), static_cast<ULONG>(digest.size()),
                                          const_cast<uint8_t*>(signature), static_cast<ULONG>(kP256SignatureSize), 0);
  BCryptDestroyKey(key);
  return status == 0;  // STATUS_SUCCESS
}

}  // namespace port
