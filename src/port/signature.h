// SHA-256 of downloaded files and the check of the publisher's signature on a manifest.
// Both are done by the platform's own cryptography (CNG on Windows, libcrypto on POSIX),
// except that on Windows a CPU with the SHA extensions hashes with them (sha256_x86.h), as
// CNG under Wine is slower than a download. No function throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace port {

using Sha256Digest = std::array<uint8_t, 32>;

// An incremental SHA-256: Update with the pieces of a message in order, then Final.
// Pieces may be of any size (also 0) and the message of any length.
// Not copyable; movable. One object is for one thread at a time.
class Sha256 {
 public:
  Sha256() noexcept;
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds size bytes at data (data may be null when size is 0).
  void Update(const void* data, size_t size) noexcept;

  // Puts the digest of everything added since construction (or the last Final) into
  // out and starts over with an empty message. Returns false, with out all zeros, when
  // the platform failed at any point since then (practically only out of memory); the
  // object is still usable for the next message after a failure where it can recover.
  [[nodiscard]] bool Final(Sha256Digest& out) noexcept;

 private:
  void* state_ = nullptr;  // the platform's hash object; null when it could not be made
  bool failed_ = false;    // a platform call failed since the last Final
};

// Size in bytes of an uncompressed P-256 public key: 0x04, then X and Y (big-endian).
inline constexpr size_t kP256PublicKeySize = 65;
// Size in bytes of a P-256 signature: r then s, each 32 bytes big-endian.
inline constexpr size_t kP256SignatureSize = 64;

// True when signature is a valid ECDSA P-256 signature, with SHA-256 as the hash, of the
// size bytes at message under publicKey. False for anything else: a wrong or changed
// message or signature, a key that is not a point on the curve, r or s of 0 or not
// below the group order, or a failure of the platform. Both (r, s) and (r, n - s) are
// valid, as ECDSA defines them; callers must not use the signature bytes as an identity.
bool VerifyP256(const uint8_t publicKey[kP256PublicKeySize], const void* message, size_t size,
                const uint8_t signature[kP256SignatureSize]) noexcept;

}  // namespace port
