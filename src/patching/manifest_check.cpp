// The publisher's checks of a patch run: manifest first, then every file against it.
#include "patching/manifest_check.h"

#include <algorithm>
#include <cstring>

namespace {

// Stores the pointer, not a copy, so text must outlive the caller's use of it; the literals passed
// here do. A null why drops the reason.
bool Fail(const char** why, const char* text) {
  if (why != nullptr) *why = text;
  return false;
}

}  // namespace

void ManifestCheck::Start(int32_t reportedPatch) {
  lastPatch_ = reportedPatch;
  pendingManifest_ = 0;
  haveManifest_ = false;
  manifest_ = protocol::Manifest{};
  received_.clear();
  announced_.clear();
}

// True without a manifest, so the first one of a run is not held back, and also for a manifest
// that lists no files.
bool ManifestCheck::Complete() const {
  return !haveManifest_ || std::all_of(received_.begin(), received_.end(), [](bool b) { return b; });
}

// Taking a manifest's header only sets pendingManifest_; lastPatch_ and the file list stay as they
// were until OnManifest accepts the bytes. With lastPatch_ at 5, a manifest header for 5 is
// refused and one for 6 or 7 passes here, but 7 must later prove to be a base or to follow 5.
bool ManifestCheck::OnFileHeader(int32_t patch, std::string_view name, uint32_t size, bool& isManifest,
                                 const char** why) {
  isManifest = false;
  if (pendingManifest_ != 0) return Fail(why, "a file header before the manifest was received");
  if (name == protocol::kManifestName) {
    if (patch <= lastPatch_) return Fail(why, "a manifest of a patch not above the last one taken");
    if (!Complete()) return Fail(why, "the previous patch misses files of its manifest");
    if (size > protocol::kMaxManifestBytes) return Fail(why, "manifest too large");
    pendingManifest_ = patch;
    isManifest = true;
    return true;
  }
  if (!haveManifest_ || manifest_.patch != patch) return Fail(why, "a file without the manifest of its patch");
  const protocol::ManifestEntry* entry = protocol::FindManifestEntry(manifest_, name);
  if (entry == nullptr) return Fail(why, "a file the manifest does not list");
  // The entry points into manifest_.files, so its distance from the start is also the index into
  // announced_ and received_.
  size_t index = static_cast<size_t>(entry - manifest_.files.data());
  if (announced_[index]) return Fail(why, "a file sent twice");
  if (entry->size != size) return Fail(why, "a size other than the manifest's");
  // Set at the header, not at the end, so a second header for the same entry is refused even if
  // the first transfer never finished.
  announced_[index] = true;
  return true;
}

bool ManifestCheck::OnManifest(int32_t headerPatch, std::string_view bytes, const char** why) {
  int32_t expected = pendingManifest_;
  // Cleared before any check, so one header allows one attempt, whatever its outcome.
  pendingManifest_ = 0;
  if (expected == 0 || expected != headerPatch) return Fail(why, "a manifest that was not announced");
  protocol::Manifest manifest;
  size_t signedBytes = 0;
  protocol::ManifestSignature signature{};
  if (!protocol::ParseManifest(bytes, manifest, signedBytes, signature, why)) return false;
  // Only the first signedBytes bytes are covered by the signature. The parsed result stays in a
  // local until every check has passed, so a refusal leaves the previous manifest and lastPatch_
  // untouched.
  if (!verifier_(key_, bytes.data(), signedBytes, signature.data())) {
    return Fail(why, "the manifest's signature is not the publisher's");
  }
  // The header's number lies outside the signed bytes, so it has to agree with the number inside
  // them.
  if (manifest.patch != headerPatch) return Fail(why, "the manifest is of another patch");
  // No signed patch may be skipped: a patch is taken only on top of the one it follows,
  // the player's last or this run's previous; a base holds the whole tree.
  if (!manifest.base && manifest.follows != lastPatch_)
    return Fail(why, "a manifest that does not follow the last patch");
  manifest_ = std::move(manifest);
  haveManifest_ = true;
  lastPatch_ = headerPatch;
  // Both flag vectors must be resized with each new manifest, since the entry indexes apply to all
  // three; from here on manifest has been moved from and only manifest_ may be read.
  received_.assign(manifest_.files.size(), false);
  announced_.assign(manifest_.files.size(), false);
  return true;
}

bool ManifestCheck::OnFileEnd(std::string_view name, uint32_t size, const port::Sha256Digest& digest,
                              const char** why) {
  const protocol::ManifestEntry* entry = haveManifest_ ? protocol::FindManifestEntry(manifest_, name) : nullptr;
  if (entry == nullptr) return Fail(why, "a file the manifest does not list");
  size_t index = static_cast<size_t>(entry - manifest_.files.data());
  if (!announced_[index] || received_[index]) return Fail(why, "a file that was not announced");
  // The header's size was only a promise; this one is compared again for the file as received.
  if (entry->size != size) return Fail(why, "a size other than the manifest's");
  if (std::memcmp(entry->sha256.data(), digest.data(), digest.size()) != 0) {
    return Fail(why, "content other than the manifest's");
  }
  received_[index] = true;
  return true;
}

bool ManifestCheck::OnPatchDone(const char** why) const {
  if (pendingManifest_ != 0) return Fail(why, "the end of the patch list before the manifest was received");
  if (!Complete()) return Fail(why, "the last patch misses files of its manifest");
  return true;
}
