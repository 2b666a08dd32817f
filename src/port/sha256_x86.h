// SHA-256 on the x86 SHA extensions. The Windows client hashes with it where the CPU has
// them, because the platform's own SHA-256 can be slower than a download arrives (Wine's
// bcrypt runs at about 140 MB/s); it is built on every x86 target so its tests run natively.
#pragma once

#include <cstddef>
#include <cstdint>

#include "port/signature.h"

namespace port {

// True when this CPU has the SHA extensions together with SSSE3 and SSE4.1, the three
// instruction sets Sha256X86 uses; always false on other architectures. Asks the CPU each
// call (cheap, but callers on a hot path keep the answer).
bool CpuHasSha256Extensions() noexcept;

// An incremental SHA-256 (FIPS 180-4) with the interface of port::Sha256, minus its
// failures: nothing here can fail. Only for CPUs where CpuHasSha256Extensions() is true;
// elsewhere Update executes instructions the CPU lacks. Copyable (it is plain state).
// One object is for one thread at a time.
class Sha256X86 {
 public:
  Sha256X86() noexcept { Reset(); }

  // Adds size bytes at data (data may be null when size is 0).
  void Update(const void* data, size_t size) noexcept;

  // Puts the digest of everything added since construction (or the last Final) into out
  // and starts over with an empty message.
  void Final(Sha256Digest& out) noexcept;

 private:
  void Reset() noexcept;

  uint32_t state_[8];
  uint8_t buffer_[64];   // the start of a block that is not complete yet
  size_t buffered_ = 0;  // bytes in buffer_, below 64
  uint64_t length_ = 0;  // bytes added to this message in all
};

}  // namespace port
