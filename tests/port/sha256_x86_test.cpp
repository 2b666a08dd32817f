// Sha256X86, the SHA-256 on the CPU's SHA extensions: the FIPS 180 examples, and random
// messages of many lengths fed in many pieces against the platform's own SHA-256. Runs
// natively and under Wine; skipped on a CPU without the extensions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "port/sha256_x86.h"
#include "digest_pieces.h"
#include "sha256_reference.h"

namespace {

// The digest of size bytes at data fed to sha in pieces of the given sizes, cycling.
port::Sha256Digest DigestInPieces(port::Sha256X86& sha, const uint8_t* data, size_t size,
                                  const std::vector<size_t>& pieces) {
  FeedInPieces(sha, data, size, pieces);
  port::Sha256Digest digest;
  sha.Final(digest);
  return digest;
}

// Whole; byte by byte; the sizes around the padding's 56 bytes and the 64-byte block; odd
// sizes (with empty pieces) that leave every remainder in the block buffer; the download's
// 64 KiB chunks.
const std::vector<std::vector<size_t>> kSplits = {
    {~size_t{0}}, {1}, {55}, {56}, {63}, {64}, {65}, {7, 0, 61, 129, 3, 1000}, {65536},
};

std::string SplitName(const std::vector<size_t>& split) {
  std::string name;
  for (size_t piece : split) name += (name.empty() ? "" : ",") + std::to_string(piece);
  return "pieces " + name;
}

class Sha256X86Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!port::CpuHasSha256Extensions())
      GTEST_SKIP() << "this CPU lacks the SHA extensions (CPUID leaf 7 EBX bit 29) or SSSE3/SSE4.1;"
                      " Sha256X86 is not used on it and not tested here";
  }
};

TEST_F(Sha256X86Test, FipsExamplesInAnyPieces) {
  struct Case {
    const char* name;
    std::string message;
    const char* digest;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // One object for all of them: each Final starts the next message afresh.
  port::Sha256X86 sha;
  for (const Case& c : cases) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.message.data());
    for (const auto& split : kSplits)
      EXPECT_EQ(ToHex(DigestInPieces(sha, bytes, c.message.size(), split)), c.digest)
          << c.name << ", " << SplitName(split);
  }
}

TEST_F(Sha256X86Test, RandomMessagesAgreeWithThePlatform) {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 260; ++n) lengths.push_back(n);  // every remainder, up to four blocks
  for (size_t n : {4095, 65535, 65536, 65537, 200000, (1 << 20) + 13}) lengths.push_back(n);

  std::mt19937 random(29);
  std::vector<uint8_t> data((1 << 20) + 13 + 61);  // the longest message at the largest offset
  for (auto& b : data) b = static_cast<uint8_t>(random());

  port::Sha256X86 sha;
  for (size_t length : lengths) {
    // Messages start at varying offsets, so the loads meet every alignment.
    const uint8_t* message = data.data() + length % 61;
    port::Sha256Digest expected;
    ASSERT_TRUE(ReferenceSha256(message, length, expected)) << "the platform's SHA-256 failed";
    for (const auto& split : kSplits) {
      EXPECT_EQ(ToHex(DigestInPieces(sha, message, length, split)), ToHex(expected))
          << length << " random bytes in " << SplitName(split);
    }
  }
}

}  // namespace
