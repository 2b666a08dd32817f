// The publisher's checks of one patch run, for a client built with the publisher's key:
// every patch begins with its signed manifest, and each other file of the patch is
// installed only when its header and its bytes match the manifest. Pure logic: the caller
// hashes the file's bytes and hands over the manifest's bytes; only the signature check
// reaches the platform (port::VerifyP256, replaceable for tests).
//
// One object per run, used by the patch thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "port/signature.h"
#include "protocol/manifest_format.h"

class ManifestCheck {
 public:
  using Verifier = bool (*)(const uint8_t publicKey[port::kP256PublicKeySize], const void* message, size_t size,
                            const uint8_t signature[port::kP256SignatureSize]);

  // key: the publisher's 65-byte public key, or null for a client without one (then
  // Enabled() is false and nothing is checked). The key is not copied.
  explicit ManifestCheck(const uint8_t* key = nullptr, Verifier verifier = port::VerifyP256)
      : key_(key), verifier_(verifier) {}

  bool Enabled() const { return key_ != nullptr; }

  // The patch number the client reported at the start of the run: only later patches
  // are taken, so a signed patch of the past cannot be sent again to roll the game back.
  void Start(int32_t reportedPatch);

  // A file header arrived. True when the file may be received; isManifest tells whether it
  // is the patch's manifest (which the caller then hands to OnManifest at its end). False,
  // with why, for a file that is not preceded by the manifest of its patch, not listed in
  // it, listed with another size, or sent twice, and for a manifest that comes while the
  // previous patch still misses files, or for a patch not above the last one taken.
  bool OnFileHeader(int32_t patch, std::string_view name, uint32_t size, bool& isManifest, const char** why);

  // The whole manifest file, received after a header that OnFileHeader took as the
  // manifest of patch headerPatch. True when it is well formed, signed by the key and
  // names that patch; its files are then the ones taken.
  bool OnManifest(int32_t headerPatch, std::string_view bytes, const char** why);

  // Any other file has been received whole: true when its size and digest are the
  // manifest's (OnFileHeader must have taken it).
  bool OnFileEnd(std::string_view name, uint32_t size, const port::Sha256Digest& digest, const char** why);

  // The server reported the end of the patch list: true when the last manifest's files
  // have all arrived and matched.
  bool OnPatchDone(const char** why) const;

 private:
  bool Complete() const;

  const uint8_t* key_;
  Verifier verifier_;
  int32_t lastPatch_ = 0;        // the highest patch whose manifest was taken, or the reported one
  int32_t pendingManifest_ = 0;  // the patch of a manifest whose bytes are awaited, or 0
  bool haveManifest_ = false;
  protocol::Manifest manifest_;
  std::vector<bool> received_;   // per entry of manifest_: arrived and matched
  std::vector<bool> announced_;  // per entry: a header was taken
};
