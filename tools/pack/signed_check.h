// The check of a patch root's signed patches, as a keyed client would meet them: every
// file of a signed patch matches its manifest (size and SHA-256), the manifest names its
// own patch and follows the root's patch before it (or is a base), its signature is the
// publisher's (when the public key is given), and no unsigned patch comes after a signed
// one. kespack status runs it on a root, kespack publish on the patch it stages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "port/signature.h"

namespace pack {

struct PatchSigning {
  bool isSigned = false;  // the patch holds a manifest
  bool base = false;      // ... that follows nothing
  // Each names the patch and the file; code page 949 text (names as they are), for
  // ShownCp949 or JsonCp949.
  std::vector<std::string> problems;
};

// Checks the patch folder of patch number; previous is the root's patch before it (0 for
// none). key: the publisher's public key, or null to leave the signature unchecked.
PatchSigning CheckPatchSigning(const std::filesystem::path& folder, int32_t number, int32_t previous,
                               const uint8_t* key);

// The problem of an unsigned patch number that comes after the signed patch lastSigned.
std::string UnsignedAfterSigned(int32_t number, int32_t lastSigned);

// The size and SHA-256 of a file, as a manifest lists it; false when it cannot be read or
// reaches 2 GiB.
bool HashWhole(const std::filesystem::path& path, uint32_t& size, port::Sha256Digest& digest);

}  // namespace pack
