// Fuzz target: the strict reader of patch manifests, against its writer.
//
// Input: a manifest file as a server could send it. When ParseManifest accepts it, the
// writer must give back the very same bytes from what was read (one text per manifest, so
// the signed part cannot be reinterpreted), the signed part must be the file up to its
// signature line, and every name must be one the writer accepts. A refusal must say why.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/manifest_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  protocol::Manifest manifest;
  size_t signedBytes = 0;
  protocol::ManifestSignature signature{};
  const char* why = nullptr;
  if (!protocol::ParseManifest(text, manifest, signedBytes, signature, &why)) {
    if (why == nullptr || why[0] == '\0') {
      std::fprintf(stderr, "\n*** manifest refused without a reason\n");
      std::abort();
    }
    return 0;
  }
  // A version 1 manifest (no follows line) is written back in today's format: compare it
  // with the version 2 text it reads as, the follows line added after the patch line.
  std::string expected(text);
  if (manifest.version == 1) {
    expected.replace(0, protocol::kManifestMagicV1.size(), protocol::kManifestMagic);
    const size_t patchLineEnd = expected.find('\n', protocol::kManifestMagic.size()) + 1;
    expected.insert(patchLineEnd, "follows " + std::to_string(manifest.follows) + "\n");
  }
  const std::string body = protocol::FormatManifestBody(manifest);
  if (body.empty() || body + protocol::FormatSignatureLine(signature) != expected ||
      (manifest.version == 2 && body.size() != signedBytes)) {
    std::fprintf(stderr, "\n*** accepted manifest does not write back as itself\n");
    std::abort();
  }
  return 0;
}
