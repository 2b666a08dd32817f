// verify_bench: what the publisher's checks cost a client: SHA-256 of a file-sized block
// fed in the chunk writer's 64 KiB pieces (the client hashes every chunk it writes), and
// the signature check of a manifest. Prints one JSON object on stdout.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "port/signature.h"

namespace {

// RFC 6979 A.2.5: a P-256 key and its signature of "sample".
const char kKey[] =
    "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
const char kSignature[] =
    "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
    "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";

std::vector<uint8_t> Hex(const char* hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) {
    char pair[3] = {hex[i], hex[i + 1], 0};
    bytes.push_back(static_cast<uint8_t>(std::strtoul(pair, nullptr, 16)));
  }
  return bytes;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  long mib = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 256;
  if (argc > 2 || mib < 1 || mib > 4096) {
    std::fprintf(stderr, "usage: verify_bench [MIB]   (default 256)\n");
    return 2;
  }
  const size_t size = static_cast<size_t>(mib) << 20;
  std::vector<uint8_t> block(size);
  for (size_t i = 0; i < size; ++i) block[i] = static_cast<uint8_t>(i * 2654435761u >> 13);

  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    port::Sha256 sha;
    for (size_t at = 0; at < size; at += 65536) sha.Update(block.data() + at, 65536);
    port::Sha256Digest digest;
    if (!sha.Final(digest)) return 1;
    best = std::min(best, Seconds(start));
  }

  const std::vector<uint8_t> key = Hex(kKey), signature = Hex(kSignature);
  const int verifies = 200;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < verifies; ++i) {
    if (!port::VerifyP256(key.data(), "sample", 6, signature.data())) return 1;
  }
  double verify = Seconds(start) / verifies;
  std::printf("{\"bytes\": %zu, \"hash_s\": %.6f, \"hash_bytes_per_s\": %.0f, \"verify_s\": %.6f}\n", size, best,
              static_cast<double>(size) / best, verify);
  return 0;
}
