// SHA-256 and the P-256 signature check of the platform: the same cases run natively
// (libcrypto) and as the Windows build under Wine (CNG), so both give the same answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "digest_pieces.h"
#include "port/signature.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Two digits make one byte, so the 130 digits of a key give 65 bytes. An odd last digit is
// dropped.
Bytes Hex(const std::string& hex) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The digest of message fed in pieces of the given sizes, cycling through them.
std::string DigestInPieces(const std::string& message, const std::vector<size_t>& pieces) {
  port::Sha256 sha;
  FeedInPieces(sha, reinterpret_cast<const uint8_t*>(message.data()), message.size(), pieces);
  port::Sha256Digest digest;
  // This text can equal no hex digest, so a failed Final shows up in the caller's comparison.
  if (!sha.Final(digest)) return "Final failed";
  return ToHex(digest);
}

constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Sha256, KnownAnswersInAnyPieces) {
  struct Case {
    const char* name;
    std::string message;
    const char* digest;
  } cases[] = {
      {"empty", "", kEmptyDigest},
      {"abc", "abc", kAbcDigest},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // Around the 56-byte padding limit and the 64-byte block.
      {"55 a", std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"56 a", std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {"64 a", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {"million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // Whole, byte by byte, odd sizes across block boundaries, and with empty pieces between.
  const std::vector<std::vector<size_t>> splits = {{~size_t{0}}, {1}, {63, 65, 7, 4093}, {0, 1, 0, 127, 0, 65537}};
  for (const Case& c : cases) {
    for (const auto& split : splits) {
      // Byte by byte is left out for the million-byte message, which would take a million Update
      // calls; the other splits still cover it.
      if (c.message.size() > 1000 && split.size() == 1 && split[0] == 1) continue;
      EXPECT_EQ(DigestInPieces(c.message, split), c.digest) << c.name << " in pieces of " << split[0] << "...";
    }
  }
}

TEST(Sha256, FinalStartsOverAndAMoveCarriesTheMessage) {
  port::Sha256Digest digest;
  port::Sha256 sha;
  sha.Update("abc", 3);
  ASSERT_TRUE(sha.Final(digest));
  EXPECT_EQ(ToHex(digest), kAbcDigest);
  // Nothing was fed since the last Final, so the digest of the empty message proves that "abc" is
  // gone from the state.
  ASSERT_TRUE(sha.Final(digest));
  EXPECT_EQ(ToHex(digest), kEmptyDigest);

  port::Sha256 first;
  first.Update("a", 1);
  // The "a" already fed must travel with the move: only then does adding "bc" give the digest of
  // "abc".
  port::Sha256 second(std::move(first));
  second.Update("bc", 2);
  ASSERT_TRUE(second.Final(digest));
  EXPECT_EQ(ToHex(digest), kAbcDigest);
  // A moved-from object gets a fresh state by assignment before it is fed again.
  first = port::Sha256();
  first.Update("abc", 3);
  // Here the target has already finished a message; the assignment must replace its state with the
  // pending "abc".
  second = std::move(first);
  ASSERT_TRUE(second.Final(digest));
  EXPECT_EQ(ToHex(digest), kAbcDigest);
}

// RFC 6979 A.2.5: a P-256 key and its deterministic ECDSA/SHA-256 signatures, made by
// neither platform nor our signer.
const std::string kRfcKey =
    "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
// The first 32 bytes are r and the last 32 are s, both big-endian.
const std::string kRfcSample =
    "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
    "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";
const std::string kRfcTest =
    "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367"
    "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083";
// The order n of the P-256 group.
const std::string kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// VerifyP256 gets bare pointers without lengths, so the sizes are checked first. A key or
// signature of another size is refused here and never reaches the platform, so the refusal cases
// below keep the exact sizes.
bool Verify(const Bytes& key, const std::string& message, const Bytes& signature) {
  if (key.size() != port::kP256PublicKeySize || signature.size() != port::kP256SignatureSize) return false;
  return port::VerifyP256(key.data(), message.data(), message.size(), signature.data());
}

TEST(VerifyP256, AcceptsTheRfcSignaturesAndTheirMirror) {
  const Bytes key = Hex(kRfcKey);
  EXPECT_TRUE(Verify(key, "sample", Hex(kRfcSample)));
  EXPECT_TRUE(Verify(key, "test", Hex(kRfcTest)));
  // ECDSA's other valid signature (r, n - s) is accepted alike on both platforms.
  Bytes mirror = Hex(kRfcSample);
  const Bytes n = Hex(kOrder);
  int borrow = 0;
  // Computes n - s in place, from the lowest byte up, as the numbers are big-endian. The last byte
  // is 0x51 - 0xa8 = -87, stored as 169 (0xa9) with a borrow; the next is 0x25 - 0xcd - 1 = -169,
  // stored as 87 (0x57). As s is below n, no borrow is left at the end.
  for (int i = 31; i >= 0; --i) {
    int d = n[i] - mirror[32 + i] - borrow;
    borrow = d < 0;
    mirror[32 + i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
  }
  EXPECT_TRUE(Verify(key, "sample", mirror));
}

TEST(VerifyP256, RefusesEveryChangeOfSignatureMessageOrKey) {
  const Bytes key = Hex(kRfcKey);
  const Bytes signature = Hex(kRfcSample);
  int accepted = 0;
  // Flips each of the 512 bits of r and s in turn. Counting the acceptances gives one failure
  // message instead of one for each bit.
  for (size_t bit = 0; bit < signature.size() * 8; ++bit) {
    Bytes changed = signature;
    changed[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    accepted += Verify(key, "sample", changed);
  }
  EXPECT_EQ(accepted, 0) << "single-bit changes of the signature accepted";
  for (const char* message : {"Sample", "sampl", "sample\n", "", "test"})
    EXPECT_FALSE(Verify(key, message, signature)) << message;
  // An empty message may come as a null pointer with size 0; the signature is for "sample", so it
  // must be refused.
  EXPECT_FALSE(port::VerifyP256(key.data(), nullptr, 0, signature.data()));
  Bytes otherKey = key;
  // Index 64 is the last byte of Y, after the prefix and 32 bytes of X; it turns from 0x99 to
  // 0x98.
  otherKey[64] ^= 1;  // off the curve
  EXPECT_FALSE(Verify(otherKey, "sample", signature));
}

// Each case pairs one bad value with an otherwise valid key or signature for "sample", so a
// refusal can come only from that value.
TEST(VerifyP256, MalformedKeysAndSignaturesFailCleanly) {
  const Bytes good = Hex(kRfcKey);
  const Bytes signature = Hex(kRfcSample);
  std::vector<std::pair<std::string, Bytes>> keys = {
      {"all zeros", Bytes(65, 0)},
      {"all ones", Bytes(65, 0xff)},
  };
  // The prefix for an uncompressed point is right here, but (0, 0) does not satisfy the curve's
  // equation.
  Bytes zeroPoint(65, 0);
  zeroPoint[0] = 0x04;
  keys.push_back({"0x04 then zeros", zeroPoint});
  // Only 0x04 marks an uncompressed point. The 64 bytes behind the prefix stay those of the good
  // key, so the prefix alone must cause the refusal.
  for (uint8_t prefix : {0x00, 0x02, 0x03, 0x05, 0x06, 0x07}) {
    Bytes k = good;
    k[0] = prefix;
    keys.push_back({"prefix " + std::to_string(prefix), k});
  }
  Bytes xChanged = good;
  // The top byte of X goes from 0x60 to 0x20, so X stays below the field prime and the point fails
  // by leaving the curve, not by its range.
  xChanged[1] ^= 0x40;
  keys.push_back({"X changed", xChanged});
  // A coordinate must be below the field prime p; X = p must be refused, not reduced to 0. The
  // good key's Y, from byte 33 on, is put behind it.
  Bytes xIsP = Hex("04ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  xIsP.insert(xIsP.end(), good.begin() + 33, good.end());
  keys.push_back({"X = p", xIsP});
  for (const auto& [name, key] : keys) EXPECT_FALSE(Verify(key, "sample", signature)) << name;

  // 64 hex digits are one 32-byte number. Both r and s must lie in 1 to n - 1, so the cases below
  // try 0 and n for each while the other keeps its valid value.
  const std::string zero(64, '0');
  const std::string r = kRfcSample.substr(0, 64), s = kRfcSample.substr(64);
  const std::pair<const char*, std::string> signatures[] = {
      {"all zeros", zero + zero}, {"r = 0", zero + s},   {"s = 0", r + zero},
      {"r = n", kOrder + s},      {"s = n", r + kOrder}, {"all ones", std::string(128, 'f')},
  };
  for (const auto& [name, hex] : signatures) EXPECT_FALSE(Verify(good, "sample", Hex(hex))) << name;
}

}  // namespace
