// SHA-256 on the x86 SHA extensions: the compression function of FIPS 180-4 in the round
// structure Intel published with the extensions ("Intel SHA Extensions", Gulley et al.,
// 2013), with the padding and the message length of FIPS 180-4 section 5.1.1 around it.
#include "port/sha256_x86.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define KES_SHA256_X86 1
#endif

namespace port {
namespace {

// FIPS 180-4 section 5.3.3.
constexpr uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

#if KES_SHA256_X86

// FIPS 180-4 section 4.2.2; aligned for the 16-byte loads of four at a time.
alignas(16) constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Compresses count 64-byte blocks at data into state. The instructions keep the eight
// working variables as two vectors, ABEF and CDGH; sha256rnds2 does two rounds, and
// sha256msg1/msg2 the two halves of the message schedule, four words at a time.
__attribute__((target("sha,sse4.1,ssse3"))) void CompressBlocks(uint32_t state[8], const uint8_t* data, size_t count) {
  // The message words are big-endian; this reverses the bytes of each 32-bit lane.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

  // state is A..H in order: DCBA and HGFE as vectors, made into ABEF and CDGH.
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  for (; count != 0; --count, data += 64) {
    const __m128i abefBefore = abef, cdghBefore = cdgh;
    // The last four groups of four message words: group i is in words[i % 4].
    __m128i words[4];
    // Unrolled, the groups stay in registers and the indices are constants (about 1.5x).
#pragma GCC unroll 16
    for (size_t i = 0; i < 16; ++i) {
      __m128i group;
      if (i < 4) {
        group = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteSwap);
      } else {
        // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], for t = 4i .. 4i+3.
        const __m128i back4 = words[i % 4], back3 = words[(i + 1) % 4];
        const __m128i back2 = words[(i + 2) % 4], back1 = words[(i + 3) % 4];
        group = _mm_sha256msg1_epu32(back4, back3);
        group = _mm_add_epi32(group, _mm_alignr_epi8(back1, back2, 4));
        group = _mm_sha256msg2_epu32(group, back1);
      }
      words[i % 4] = group;
      __m128i sum = _mm_add_epi32(group, _mm_load_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * i)));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, sum);
      sum = _mm_shuffle_epi32(sum, 0x0E);  // the upper two words for the next two rounds
      abef = _mm_sha256rnds2_epu32(abef, cdgh, sum);
    }
    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
  }

  // Back to A..H in order.
  __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  dcba = _mm_blend_epi16(feba, dchg, 0xF0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

#else

// Not reached: CpuHasSha256Extensions() is false here, and Sha256X86 is only for CPUs where
// it is true.
void CompressBlocks(uint32_t*, const uint8_t*, size_t) {}

#endif

}  // namespace

bool CpuHasSha256Extensions() noexcept {
#if KES_SHA256_X86
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  // Leaf 7, sub-leaf 0: EBX bit 29 is SHA; __get_cpuid_count fails when there is no leaf 7.
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool sha = (ebx & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
#else
  return false;
#endif
}

void Sha256X86::Reset() noexcept {
  std::memcpy(state_, kInitialState, sizeof state_);
  buffered_ = 0;
  length_ = 0;
}

void Sha256X86::Update(const void* data, size_t size) noexcept {
  if (size == 0) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  length_ += size;
  if (buffered_ != 0) {
    const size_t take = size < 64 - buffered_ ? size : 64 - buffered_;
    std::memcpy(buffer_ + buffered_, bytes, take);
    buffered_ += take;
    bytes += take;
    size -= take;
    if (buffered_ < 64) return;
    CompressBlocks(state_, buffer_, 1);
    buffered_ = 0;
  }
  // Whole blocks straight from the caller's memory, the rest kept for the next call.
  CompressBlocks(state_, bytes, size / 64);
  bytes += size / 64 * 64;
  size %= 64;
  std::memcpy(buffer_, bytes, size);
  buffered_ = size;
}

void Sha256X86::Final(Sha256Digest& out) noexcept {
  // 0x80, zeros up to 56 bytes into a block, then the length in bits, big-endian.
  const uint64_t bits = length_ * 8;
  uint8_t tail[128] = {0x80};
  const size_t padding = (buffered_ < 56 ? 56 : 120) - buffered_;
  for (int i = 0; i < 8; ++i) tail[padding + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  Update(tail, padding + 8);

  for (size_t i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<uint8_t>(state_[i] >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(state_[i] >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(state_[i] >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(state_[i]);
  }
  Reset();
}

}  // namespace port
