// What the SHA-256 tests share: a digest as hex text, and a message fed to a hash in
// pieces of the given sizes (cycling through them), as the chunk writer feeds its hash.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "port/signature.h"

inline std::string ToHex(const port::Sha256Digest& digest) {
  std::string text;
  char pair[3];
  for (uint8_t b : digest) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    text += pair;
  }
  return text;
}

// Feeds size bytes at data to sha (port::Sha256 or Sha256X86), piece by piece.
template <typename Hash>
void FeedInPieces(Hash& sha, const uint8_t* data, size_t size, const std::vector<size_t>& pieces) {
  size_t at = 0;
  for (size_t i = 0; at < size; ++i) {
    size_t piece = std::min(pieces[i % pieces.size()], size - at);
    sha.Update(data + at, piece);
    at += piece;
  }
}
