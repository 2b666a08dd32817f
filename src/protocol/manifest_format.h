// The signed manifest of a patch: the plain file that the publisher's kespack puts first
// into a patch, naming every other file of the patch with its size and SHA-256. A client
// built with the publisher's key installs a patch's files only when they match a manifest
// whose signature it verified. The format is described in docs/protocol.md; this header
// and its source are its one definition, shared by kespack (writing) and the client
// (reading). No cryptography here: the caller hashes, signs and verifies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace protocol {

// The manifest's name in the patch. "!" sorts before every character a name may begin
// with except the blank, which kespack refuses in a signed patch, so the server sends the
// manifest first. The name passes the client's name rule and is no package.
inline constexpr const char* kManifestName = "!manifest";
// The largest manifest a client takes (enough for thousands of files of a patch).
inline constexpr size_t kMaxManifestBytes = size_t{1} << 20;
// The first line: what the file is and the version of its format. Version 2 added the
// line naming the patch a manifest follows; version 1 manifests are still read.
inline constexpr std::string_view kManifestMagic = "kespatch manifest 2\n";
inline constexpr std::string_view kManifestMagicV1 = "kespatch manifest 1\n";

using ManifestDigest = std::array<uint8_t, 32>;
using ManifestSignature = std::array<uint8_t, 64>;

struct ManifestEntry {
  std::string name;  // the wire name: relative to the patch folder, "\" separators
  uint32_t size = 0;
  ManifestDigest sha256{};
};

struct Manifest {
  int32_t patch = 0;
  std::vector<ManifestEntry> files;  // ascending byte order of name, no name twice
  // The patch this one follows (0 for the first patch of a root): a client that holds a
  // key installs it only on top of that patch, so no signed patch can be skipped. A base
  // holds the whole tree and follows nothing ("follows none"); follows is then 0.
  int32_t follows = 0;
  bool base = false;
  int version = 2;  // of the text it was read from; version 1 has no follows line
};

// The signed part of a manifest: the magic line, the patch line, the follows line and one
// line per file, files in ascending byte order of name. Empty when the manifest cannot be
// written: a patch number below 1, a follows not below the patch (or below 0), a name that is empty, longer than 255
// bytes, holds a byte below 0x20 or 0x7F, is the manifest's own name, or comes twice, or a size of 2 GiB or more.
std::string FormatManifestBody(Manifest manifest);

// The last line: "signature " and r||s in lowercase hex.
std::string FormatSignatureLine(const ManifestSignature& signature);

// Reads a whole manifest file strictly: every byte must be as FormatManifestBody and
// FormatSignatureLine write it (lowercase hex, decimals without leading zeros, names in
// ascending order, a newline after every line, nothing after the signature line). On
// success fills manifest, signedBytes (the length of the signed part, which starts the
// file) and signature; otherwise returns false with why set. A version 1 manifest reads
// as one that follows the patch before its own.
bool ParseManifest(std::string_view text, Manifest& manifest, size_t& signedBytes, ManifestSignature& signature,
                   const char** why);

// The entry of name, or null.
const ManifestEntry* FindManifestEntry(const Manifest& manifest, std::string_view name);

}  // namespace protocol
