// The publisher's checks woven into the download of a patch file: the header against the
// manifest, the running SHA-256 of the file's bytes (the resumed part on disk included),
// and the verdict at the end of the file before anything is installed.
#include <cstdio>
#include <cstring>
#include <string>

#include "patching/patch_client.h"
#include "port/files.h"
#include "ui/message_box.h"
#include "ui/message_catalogue.h"
#include "ui/trace.h"

bool PatchClient::AcceptSignedHeader(int32_t number, uint32_t announced) {
  receivingManifest_ = false;
  if (!checks_.Enabled()) return true;
  const char* why = nullptr;
  if (!checks_.OnFileHeader(number, fileName, announced, receivingManifest_, &why)) {
    // Nothing of this file was received: a local file of that name is left as it is.
    RefuseUnsigned(why, false);
    return false;
  }
  fileHash_ = port::Sha256();
  return true;
}

bool PatchClient::HashLocalPart(int32_t offset) {
  if (!checks_.Enabled()) return true;
  // The file is checked whole at its end, so the part an earlier run left is read first.
  FILE* f = port::OpenFile(stagedName_.c_str(), "rb");
  if (f == nullptr) return false;
  int32_t left = offset;
  while (left > 0) {
    size_t want =
        static_cast<size_t>(left < static_cast<int32_t>(sizeof chunk_) ? left : static_cast<int32_t>(sizeof chunk_));
    size_t got = std::fread(chunk_, 1, want, f);
    if (got != want) break;
    fileHash_.Update(chunk_, got);
    left -= static_cast<int32_t>(got);
  }
  std::fclose(f);
  if (left != 0) {
    TraceHook("cannot read the part of %s on disk, starting anew", fileName);
    fileHash_ = port::Sha256();
    return false;
  }
  return true;
}

void PatchClient::HashChunk(const uint8_t* bytes, int n) {
  // A file with a thread beside its writes is hashed there, from the blocks it is fed.
  if (checks_.Enabled()) fileHash_.Update(bytes, static_cast<size_t>(n));
}

bool PatchClient::CheckSignedFile(bool& isManifest) {
  isManifest = receivingManifest_;
  if (!checks_.Enabled()) return true;
  receivingManifest_ = false;
  const char* why = nullptr;
  if (isManifest) {
    // The manifest is no game file: it is read whole, then removed, whatever it holds.
    std::string bytes(static_cast<size_t>(announcedSize_), '\0');
    FILE* f = port::OpenFile(stagedName_.c_str(), "rb");
    bool read = f != nullptr && std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f != nullptr) std::fclose(f);
    port::RemoveFile(stagedName_.c_str());
    if (!read) {
      TraceHook("cannot read the received manifest %s", fileName);
      AbandonRun();
      return false;
    }
    if (!checks_.OnManifest(patchNumber, bytes, &why)) {
      RefuseUnsigned(why, false);
      return false;
    }
    TraceHook("manifest of patch %d verified", patchNumber);
    return true;
  }
  port::Sha256Digest digest;
  if (!fileHash_.Final(digest)) {
    RefuseUnsigned("the file could not be hashed", true);
    return false;
  }
  if (!checks_.OnFileEnd(fileName, static_cast<uint32_t>(announcedSize_), digest, &why)) {
    // Only the staged file goes: the player's own copy was never touched. Resumed, it may
    // hold bytes of an earlier run from another server; received anew by the next run,
    // it is checked from its first byte.
    if (resumedFrom_ != 0)
      TraceHook("resumed at %d, the whole file did not match: received anew next time", resumedFrom_);
    RefuseUnsigned(why, true);
    return false;
  }
  return true;
}

void PatchClient::RefuseUnsigned(const char* why, bool removeFile) {
  TraceHook("not the publisher's patch: %s (%d. %s)", why != nullptr ? why : "refused", patchNumber, fileName);
  if (removeFile && fileName[0] != '\0') port::RemoveFile(stagedName_.c_str());
  fileName[0] = '\0';
  ShowBox(Translate("배포사가 만든 패치가 아닙니다"), Translate("에러"), ui::Buttons::Ok);
  AbandonRun();
}
