// The download of one patch file: the header, the resume question, the routing of file
// bytes on the network thread, the chunk writer with its progress figures, and the end of
// the file.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ui/message_box.h"
#include "ui/message_catalogue.h"
#include "ui/size_text.h"
#include "ui/trace.h"
#include "install/installer.h"
#include "install/safe_path.h"
#include "install/staging.h"
#include "patching/download_figures.h"
#include "patching/patch_client.h"
#include "port/disk_space.h"
#include "port/files.h"
#include "protocol/removal_list.h"
#include "protocol/server_packets.h"

namespace {

constexpr int kChunkBytes = 65536;
// The most chunks one turn of the patch loop writes: 1 MiB, a few milliseconds of disk at
// worst, so the turn's 1 ms pause still comes often enough for the dialogs, and at 1 MiB a
// turn the loop's ceiling (about 1 GB/s at a turn of 1 ms) is far above any link. The
// file ring (8 MiB) is refilled at half, so four turns empty what one refill brings.
constexpr int kChunksPerTurn = PatchClient::kTurnWriteBytes / kChunkBytes;
static_assert(install::kStatusIntervalMs == patching::kFigureIntervalMs,
              "the status line and the figures share a pace");

}  // namespace

bool PatchClient::RefuseFile(const char* why) {
  TraceHook("file refused: %s", why);
  fileName[0] = '\0';
  AbandonRun();
  return false;
}

void PatchClient::OnFileHeader() {
  uint8_t head[protocol::kFileHeaderHead];
  receiveRing->Read(protocol::kFileHeaderHead, head);
  const protocol::FileHeaderHead fields = protocol::ReadFileHeaderHead(head);
  const int nameBytes = protocol::FileNameBytes(fields.length);
  const uint32_t announced = fields.size;
  const int32_t number = fields.patchNumber;

  // The name is the text up to its first NUL, or the whole payload if it holds none. It is
  // read whole (framing bounds it by the ring) so the ring is left at the next packet.
  char payload[protocol::kReceiveRingCapacity];
  receiveRing->Read(nameBytes, payload);
  size_t nameLength = strnlen(payload, static_cast<size_t>(nameBytes));

  // Whatever the thread of an abandoned file staged is not part of this one.
  streamed_.Cancel();
  // A previous file may have been abandoned while the network thread still routes its
  // bytes: the file ring must not be replaced under it.
  if (remainingBytes.load() != 0) {
    RefuseFile("a file header while file data is still expected");
    return;
  }
  if (nameLength >= sizeof fileName) {
    RefuseFile("name longer than 255 bytes");
    return;
  }
  std::memcpy(fileName, payload, nameLength);
  fileName[nameLength] = '\0';
  const char* reason = nullptr;
  // A name the platform cannot spell (POSIX: not in the locale's character set) is
  // refused as an unsafe one: it could only be written as bytes nobody can read. The
  // client's own working names are no patch's to write.
  if (!install::IsSafeRelativePath(fileName, &reason) ||
      (!port::HasNativeName(fileName) && (reason = "no native spelling") != nullptr) ||
      (install::IsClientOwnName(fileName) && (reason = "a name the client keeps for itself") != nullptr)) {
    TraceHook("file name refused (%s)", reason != nullptr ? reason : "unsafe");
    RefuseFile("unsafe name");
    return;
  }
  // Received beside the game's files, in the staging folder; it replaces the game's file
  // only once it is whole (and verified).
  stagedName_ = install::StagedName(fileName);
  if (announced > static_cast<uint32_t>(INT32_MAX)) {
    RefuseFile("file of 2 GiB or more");
    return;
  }

  if (!AcceptSignedHeader(number, announced)) return;
  // The first file of a later patch: every file of the one before was installed (and,
  // with a key, verified against its manifest), so it is whole and is recorded now.
  if (pendingPatch_ != 0 && number > pendingPatch_ && !runAbandoned_ && !RecordPendingPatch()) {
    RefuseFile("the previous patch could not be recorded");
    return;
  }

  if (fileRing.Capacity() == 0) {
    RefuseFile("no memory for the file ring");
    return;
  }

  startTime = clock_.Now();
  // What an abandoned file left in the ring is not part of this one.
  fileRing.Skip(fileRing.Used());
  patchNumber = number;
  announcedSize_ = static_cast<int32_t>(announced);
  figuresShown_ = false;

  // Every text waits for the main thread (under Wine a cross-thread message each, about a
  // millisecond): for a run of small files that would be most of the time a file takes,
  // for texts that change faster than anyone reads them. A small file's texts wait for
  // the figure interval, as a large file's figures do.
  fileTextsShown_ = false;
  if (ShowFileTexts(startTime, announced)) ShowFileHeaderText();
  TraceHook("받을 파일 정보 %d. %s %d", patchNumber, fileName, static_cast<int>(announced));
  AskResume();
}

int32_t PatchClient::LocalFileSize() {
  FILE* f = port::OpenFile(stagedName_.c_str(), "rb");
  if (f == nullptr) return 0;
  long size = 0;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  std::fclose(f);
  if (size < 0) return 0;
  return size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
}

void PatchClient::AskResume() {
  // Only the file this client was receiving for the same patch and size may be resumed:
  // any other file of that name is an older version (or another file) and is replaced.
  // The manifest is read whole at its end, never resumed. A file the record does not name
  // is not looked at here (the room check reads its size only when room is short).
  const bool recorded = !receivingManifest_ && resumeRecord_.Names(fileName, patchNumber, announcedSize_);
  const int32_t localSize = recorded ? LocalFileSize() : kSizeNotRead;
  int32_t offset = 0;
  if (recorded && localSize != 0) {
    if (localSize > announcedSize_) {
      TraceHook("local file %s is not the download in progress, starting anew", fileName);
    } else {
      // The question does not name the file: the status line above it does.
      if (!fileTextsShown_) ShowFileHeaderText();
      char question[1024];
      std::snprintf(question, sizeof question, Translate("%s 파일을 이어 받으시겠습니까?"), fileName);
      if (ShowBox(question, Translate("이어받기"), ui::Buttons::YesNo) != ui::Answer::No) offset = localSize;
    }
  }
  if (offset != 0 && !HashLocalPart(offset)) offset = 0;
  if (!RoomForFile(offset, localSize)) return;
  resumedFrom_ = offset;
  if (offset == 0) {
    // The staging folders are there but for the first file of a run: they are made only
    // when the file cannot be created without them.
    FILE* f = port::OpenFile(stagedName_.c_str(), "wb");
    if (f == nullptr) {
      errno = 0;
      f = install::MakeParentFolders(stagedName_) ? port::OpenFile(stagedName_.c_str(), "wb") : nullptr;
    }
    if (f == nullptr) {
      const char* why = errno != 0 ? std::strerror(errno) : "";
      TraceHook("file create error %s (%s)", fileName, why);
      char text[protocol::kMaxNameBytes + 128];
      std::snprintf(text, sizeof text, "%s\n\n%s", fileName, why);
      ShowBox(text, Translate("파일 쓰기 실패"), ui::Buttons::Ok);
      fileName[0] = '\0';
      AbandonRun();
      return;
    }
    std::fclose(f);
  }
  // The hash (with a key) and a package's inflate-and-stage run beside the writes. The
  // manifest and the removal list are read whole at their end.
  const bool package = install::IsPackageName(fileName);
  if (!receivingManifest_ && std::strcmp(fileName, protocol::kRemovalListName) != 0 && (checks_.Enabled() || package)) {
    streamed_.Start(stagedName_, offset, announcedSize_, checks_.Enabled() ? &fileHash_ : nullptr, package, *this);
  }
  // A file resumed keeps its line. One received from its start loses any line of its name
  // now (it names what the file held before) and gets its own once a turn has left it
  // part written (see the chunk writer). The manifest is never resumed: the record keeps
  // naming the file it named before.
  recordOwed_ = !receivingManifest_ && offset == 0;
  if (recordOwed_ && !resumeRecord_.Drop(fileName)) TraceHook("resume record %s not written", kResumeRecordFile);
  // File bytes are expected from the moment OP_RESUME is queued, not before: whatever
  // arrives earlier is framed as packets. One exchange, from "nothing expected", so a
  // counter the network thread moved in between is never overwritten.
  int32_t nothing = 0;
  if (!remainingBytes.compare_exchange_strong(nothing, announcedSize_ - offset)) {
    RefuseFile("file data counted before the resume was sent");
    return;
  }
  auto packet = protocol::BuildResume(static_cast<uint32_t>(offset));
  stream.QueueSend(static_cast<int>(packet.size()), packet.data());
}

bool PatchClient::FreeSpace(uint64_t& freeBytes, uint64_t needed) {
  const uint32_t now = clock_.Now();
  // What was free a moment ago, less what the files since then may take, serves while it
  // is enough: one question to the file system per interval rather than one per file
  // (under Wine a trip through Wine's server each). A figure that falls short is asked
  // anew before any file is refused.
  if (freeSpaceKnown_ && static_cast<uint32_t>(now - freeSpaceAt_) < kFreeSpaceReuseMs && needed <= freeSpace_) {
    freeBytes = freeSpace_;
  } else {
    freeSpaceKnown_ = port::QueryFreeSpace(".", freeBytes);
    if (!freeSpaceKnown_) return false;
    freeSpace_ = freeBytes;
    freeSpaceAt_ = now;
  }
  freeSpace_ -= std::min(needed, freeSpace_);
  return true;
}

bool PatchClient::RoomForFile(int32_t offset, int32_t localSize) {
  const uint64_t needed = static_cast<uint64_t>(announcedSize_ - offset);
  uint64_t freeBytes = 0;
  if (!FreeSpace(freeBytes, needed)) return true;  // cannot be told: try
  if (needed <= freeBytes) return true;
  // The bytes of a local file about to be replaced count as free.
  if (offset == 0 && localSize == kSizeNotRead) localSize = LocalFileSize();
  const uint64_t replaced = offset == 0 ? static_cast<uint64_t>(localSize) : 0;
  if (needed <= freeBytes + replaced) return true;
  const uint64_t available = freeBytes + replaced;
  char neededText[32];
  char freeText[32];
  ui::FormatSize(neededText, sizeof neededText, needed);
  ui::FormatSize(freeText, sizeof freeText, available);
  TraceHook("not enough disk space for %s: %llu bytes needed, %llu free", fileName,
            static_cast<unsigned long long>(needed), static_cast<unsigned long long>(available));
  char text[256];
  std::snprintf(text, sizeof text, Translate("디스크 공간이 부족합니다 (필요 %s, 남은 공간 %s)"), neededText, freeText);
  ShowBox(text, Translate("에러"), ui::Buttons::Ok);
  fileName[0] = '\0';
  AbandonRun();
  return false;
}

int PatchClient::OnReceive(int len, const void* bytes) {
  lastArrival_.store(clock_.Now());
  // The patch thread may clear the counter at any time (abandoned file); take only what
  // the counter still holds, in one step, so it never goes below zero.
  int32_t remaining = remainingBytes.load();
  int take = 0;
  do {
    if (remaining == 0) return 0;
    take = std::min(len, static_cast<int>(remaining));
    // Only this thread fills the file ring, so its room only grows meanwhile. The pump
    // asks ReceiveRoom first; more than that is a fault of the caller, and the file,
    // still short by the bytes not taken, is never installed.
    if (take > fileRing.Free()) {
      TraceHook("file ring overrun: %d bytes offered, room for %d", take, fileRing.Free());
      OnClose();
      return 1;
    }
  } while (!remainingBytes.compare_exchange_weak(remaining, remaining - take));

  const uint8_t* data = static_cast<const uint8_t*>(bytes);
  fileRing.Write(take, data);
  // The pump read no more than the file's bytes and the receive ring's room together,
  // unless the patch thread cleared the counter meanwhile: then the run's end is queued
  // already, and what does not fit behind it is never read.
  if (len > take) receiveRing->Write(len - take, data + take);
  return 1;
}

int PatchClient::ReceiveTake() {
  // Only this thread takes from the counter and fills the file ring: the next OnReceive
  // takes at least this much, unless the patch thread clears the counter first.
  return std::min(remainingBytes.load(), static_cast<int32_t>(fileRing.Free()));
}

int PatchClient::ReceiveRoom() {
  const int32_t remaining = remainingBytes.load();
  const int free = fileRing.Free();
  // Once the rest of the file fits, bytes after it go to the receive ring, which the
  // pump bounds itself.
  if (remaining <= free) {
    refillAtHalf_ = false;
    return kAnyRoom;
  }
  // A full ring is refilled in one burst once half of it is free, not a read after each
  // chunk the patch thread writes: under Wine every read is a trip through Wine's server,
  // which the patch thread needs for each chunk's open and close.
  if (free <= 0) refillAtHalf_ = true;
  if (refillAtHalf_ && free < fileRing.Capacity() / 2) return 0;
  refillAtHalf_ = false;
  return free;
}

bool PatchClient::WriteFileChunk() {
  if (fileRing.Used() == 0) return false;
  uint8_t opcode = 0;
  uint16_t length = 0;
  if (PeekPacketHeader(opcode, length) && opcode == OP_END) return false;

  // On failure the end of the run is queued before the counter is cleared: bytes still
  // arriving in between go to the file ring, never ahead of OP_END into the receive ring.
  FILE* f = port::OpenFile(stagedName_.c_str(), "r+b");
  if (f == nullptr) {
    TraceHook("파일 받기 에러");
    fileName[0] = '\0';
    AbandonRun();
    remainingBytes.store(0);
    return false;
  }
  // Every write is a whole chunk already; a stdio buffer would only copy it once more.
  std::setvbuf(f, nullptr, _IONBF, 0);
  std::fseek(f, 0, SEEK_END);
  // What the ring holds, up to kChunksPerTurn chunks, under one open and close (under
  // Wine each is a trip through Wine's server). With a thread beside the writes, the turn's
  // chunks are read into one block, written from it and handed over whole: no copy, and
  // one wake of that thread a turn.
  const bool feeding = streamed_.Active();
  std::vector<unsigned char> block;
  if (feeding) block = streamed_.SpareBlock(kTurnWriteBytes);
  size_t written = 0;
  int n = 0;
  for (int chunks = 0; chunks < kChunksPerTurn && fileRing.Used() > 0; ++chunks) {
    n = std::min(fileRing.Used(), kChunkBytes);
    if (feeding) {
      const size_t from = block.size();
      block.resize(from + static_cast<size_t>(n));
      uint8_t* at = block.data() + from;
      fileRing.Read(n, at);
      written = std::fwrite(at, 1, static_cast<size_t>(n), f);
      if (written != static_cast<size_t>(n)) break;
      continue;
    }
    // Otherwise written from where the bytes lie in the ring: a chunk that reaches the
    // ring's end is written in two. Under Wine the copy out of the ring (bytes the network
    // thread has just put there, from another CPU) was a sixth of the patch thread's time.
    const uint8_t* at = nullptr;
    n = fileRing.PeekInPlace(n, at);
    written = std::fwrite(at, 1, static_cast<size_t>(n), f);
    if (written == static_cast<size_t>(n)) HashChunk(at, n);
    fileRing.Skip(n);
    if (written != static_cast<size_t>(n)) break;
  }
  if (feeding && written == static_cast<size_t>(n)) streamed_.Feed(std::move(block));
  long position = std::ftell(f);
  int closed = std::fclose(f);
  if (written != static_cast<size_t>(n) || closed != 0 || position < 0) {
    // A full disk or a failing device: the file would silently stop growing.
    TraceHook("파일 받기 에러");
    TraceHook("short write to %s: %d of %d bytes", fileName, static_cast<int>(written), n);
    fileName[0] = '\0';
    AbandonRun();
    remainingBytes.store(0);
    return false;
  }
  // Only a file left part written has anything to resume: one that is whole after its
  // first turn (a small file, most of a patch's plain files) costs the record nothing.
  // A crash before the line is written leaves a file that the next run receives anew.
  if (recordOwed_ && (remainingBytes.load() != 0 || fileRing.Used() != 0)) {
    recordOwed_ = false;
    if (!resumeRecord_.Keep(fileName, patchNumber, announcedSize_)) {
      TraceHook("resume record %s not written", kResumeRecordFile);
    }
  }
  ShowChunkFigures(position > INT32_MAX ? INT32_MAX : static_cast<int32_t>(position));
  return true;
}

void PatchClient::ShowFileHeaderText() {
  fileTextsShown_ = true;
  textsShownOnce_ = true;
  textsShownAt_ = clock_.Now();
  statusText.SetTextF(Translate("%d. %s 파일을 받습니다"), patchNumber, fileName);
}

bool PatchClient::ShowFileTexts(uint32_t now, uint32_t size) const {
  return !textsShownOnce_ || size > static_cast<uint32_t>(kTurnWriteBytes) ||
         static_cast<uint32_t>(now - textsShownAt_) >= patching::kFigureIntervalMs;
}

void PatchClient::ShowChunkFigures(int32_t written) {
  const uint32_t now = clock_.Now();
  if (!fileTextsShown_) {
    // From the first of its chunks that comes an interval after the last text, the file
    // is shown as any other.
    if (static_cast<uint32_t>(now - textsShownAt_) < patching::kFigureIntervalMs) return;
    fileTextsShown_ = true;
  }
  if (!patching::ShowFiguresNow(figuresShown_, textsShownAt_, now, written >= announcedSize_)) return;
  figuresShown_ = true;
  textsShownAt_ = now;
  const patching::DownloadFigures f = patching::ComputeDownloadFigures(written, announcedSize_, now - startTime);
  progressBar.SetProgress(f.barPosition, f.barRange);
  statusText.SetTextF(Translate("%d. %s 받는중 %s / %s"), patchNumber, fileName, f.received, f.total);
  restTimeValue.SetTextF(Translate("%d 초"), f.restSeconds);
  speedValue.SetText(f.speed);
}

void PatchClient::OnFileEnd() {
  uint8_t opcode = 0;
  receiveRing->Read(1, &opcode);
  // The network thread queues a file's last bytes before the OP_FILE_END that follows
  // them, so both may have arrived after the patch loop last found the file ring empty:
  // write what is there before judging the file (the chunk writer stops when the ring is
  // empty, and empties the file name when it gives up).
  while (fileName[0] != '\0' && WriteFileChunk()) {
  }
  // Bytes still expected, bytes never written (the chunk writer gave up) or no file at
  // all: the file is incomplete and must not be installed or acknowledged.
  if (remainingBytes.load() != 0 || fileRing.Used() != 0 || fileName[0] == '\0') {
    TraceHook("파일 다운로드가 정상적이지 않습니다");
    AbandonRun();
    return;
  }
  // The thread beside the download has taken every byte: the hash is whole, and a
  // package's records are staged.
  streamed_.Finish(fileHash_);
  // The file is whole: nothing of it is left to resume.
  if (!receivingManifest_ && !resumeRecord_.Drop(fileName)) {
    TraceHook("resume record %s not written", kResumeRecordFile);
  }
  bool isManifest = false;
  if (!CheckSignedFile(isManifest)) return;
  // The manifest and the removal list are no game files: they are taken, not installed.
  if (!isManifest) {
    if (std::strcmp(fileName, protocol::kRemovalListName) == 0) {
      TakeRemovalList();
    } else if (!InstallFile(fileName)) {
      AbandonRun();
      return;
    }
  }
  // The patch now has a file installed (with a key: its manifest taken); it is recorded
  // once whole.
  pendingPatch_ = patchNumber;
  TraceHook("파일 받기 완료");
  SendFileAck();
}

void PatchClient::TakeRemovalList() {
  std::string text;
  FILE* f = port::OpenFile(stagedName_.c_str(), "rb");
  if (f != nullptr) {
    char piece[4096];
    size_t got = 0;
    while (text.size() <= protocol::kMaxRemovalListBytes && (got = std::fread(piece, 1, sizeof piece, f)) > 0) {
      text.append(piece, got);
    }
    std::fclose(f);
  }
  port::RemoveFile(stagedName_.c_str());
  const char* why = nullptr;
  std::vector<protocol::Removal> removals;
  if (!protocol::ParseRemovalList(text, removals, &why)) {
    // Nothing is removed on the word of a list that cannot be read.
    TraceHook("removal list of patch %d not taken: %s", patchNumber, why != nullptr ? why : "unreadable");
    return;
  }
  removals_ = std::move(removals);
  removalsPatch_ = patchNumber;
}
