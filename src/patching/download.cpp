// The download of one patch file: the header, the resume question, the routing of file
// bytes on the network thread, the chunk writer with its progress figures, and the end of
// the file.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "ui/message_box.h"
#include "ui/message_catalogue.h"
#include "ui/trace.h"
#include "install/installer.h"
#include "install/safe_path.h"
#include "patching/patch_client.h"
#include "port/files.h"

namespace {

constexpr int kChunkBytes = 65536;

// "%d.%.2d <unit>" from a value and the next smaller unit, else the plain count.
void FormatSize(char* out, size_t size, int big, int mid, int small, const char* bigUnit, const char* midUnit,
                const char* smallUnit) {
  if (big != 0) {
    std::snprintf(out, size, "%d.%.2d %s", big, (mid * 100 / 1024) % 100, bigUnit);
  } else if (mid != 0) {
    std::snprintf(out, size, "%d.%.2d %s", mid, (small * 100 / 1024) % 100, midUnit);
  } else {
    std::snprintf(out, size, "%d %s", small, smallUnit);
  }
}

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
  int nameBytes = le::GetU16(&head[1]) - protocol::kFileHeaderHead;
  uint32_t announced = le::GetU32(&head[3]);
  int32_t number = static_cast<int32_t>(le::GetU32(&head[7]));

  // The name is the text up to its first NUL, or the whole payload if it holds none. It is
  // read whole (framing bounds it by the ring) so the ring is left at the next packet.
  char payload[protocol::kReceiveRingCapacity];
  receiveRing->Read(nameBytes, payload);
  size_t nameLength = strnlen(payload, static_cast<size_t>(nameBytes));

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
  // refused as an unsafe one: it could only be written as bytes nobody can read.
  if (!install::IsSafeRelativePath(fileName, &reason) ||
      (!port::HasNativeName(fileName) && (reason = "no native spelling") != nullptr)) {
    TraceHook("file name refused (%s)", reason != nullptr ? reason : "unsafe");
    RefuseFile("unsafe name");
    return;
  }
  // The running client's own file is received beside it; the installer swaps it in.
  std::string receiving = install::ReceivingName(fileName);
  if (receiving.size() >= sizeof fileName) {
    RefuseFile("name longer than 255 bytes");
    return;
  }
  std::memcpy(fileName, receiving.c_str(), receiving.size() + 1);
  if (announced > static_cast<uint32_t>(INT32_MAX)) {
    RefuseFile("file of 2 GiB or more");
    return;
  }

  startTime = clock_.Now();
  fileRing.Allocate(static_cast<int>(announced));
  if (fileRing.Capacity() != static_cast<int>(announced)) {
    RefuseFile("no memory for the file");
    return;
  }
  patchNumber = number;
  announcedSize_ = static_cast<int32_t>(announced);
  remainingBytes.store(static_cast<int32_t>(announced));

  statusText.SetTextF(Translate("%d. %s 파일을 받습니다"), patchNumber, fileName);
  TraceHook("받을 파일 정보 %d. %s %d", patchNumber, fileName, static_cast<int>(announced));
  AskResume();
}

int32_t PatchClient::LocalFileSize() {
  FILE* f = port::OpenFile(fileName, "rb");
  if (f == nullptr) return 0;
  long size = 0;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  std::fclose(f);
  if (size < 0) return 0;
  return size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
}

void PatchClient::AskResume() {
  int32_t offset = LocalFileSize();
  if (offset != 0) {
    char question[1024];
    std::snprintf(question, sizeof question, Translate("%s 파일을 이어 받으시겠습니까?"), fileName);
    if (ShowBox(question, Translate("이어받기"), ui::Buttons::YesNo) == ui::Answer::No) offset = 0;
  }
  // A local file larger than the announced one cannot be a prefix of it: start anew.
  if (offset > remainingBytes.load()) {
    TraceHook("local file %s larger than announced, starting anew", fileName);
    offset = 0;
  }
  if (offset != 0) {
    remainingBytes.fetch_sub(offset);
  } else {
    FILE* f = port::OpenFile(fileName, "wb");
    if (f == nullptr) {
      TraceHook("file create error %s", fileName);
      AbandonRun();
      return;
    }
    std::fclose(f);
  }
  auto packet = protocol::BuildResume(static_cast<uint32_t>(offset));
  stream.QueueSend(static_cast<int>(packet.size()), packet.data());
}

int PatchClient::OnReceive(int len, const void* bytes) {
  // The patch thread may clear the counter at any time (abandoned file); take only what
  // the counter still holds, in one step, so it never goes below zero.
  int32_t remaining = remainingBytes.load();
  int take = 0;
  do {
    if (remaining == 0) return 0;
    take = std::min(len, static_cast<int>(remaining));
  } while (!remainingBytes.compare_exchange_weak(remaining, remaining - take));

  const uint8_t* data = static_cast<const uint8_t*>(bytes);
  fileRing.Write(take, data);
  if (len > take) receiveRing->Write(len - take, data + take);
  return 1;
}

bool PatchClient::WriteFileChunk() {
  if (fileRing.Used() == 0) return false;
  uint8_t opcode = 0;
  uint16_t length = 0;
  if (PeekPacketHeader(opcode, length) && opcode == OP_END) return false;

  FILE* f = port::OpenFile(fileName, "r+b");
  if (f == nullptr) {
    TraceHook("파일 받기 에러");
    fileName[0] = '\0';
    remainingBytes.store(0);
    AbandonRun();
    return false;
  }
  std::fseek(f, 0, SEEK_END);
  int n = std::min(fileRing.Used(), kChunkBytes);
  fileRing.Read(n, chunk_);
  size_t written = std::fwrite(chunk_, 1, static_cast<size_t>(n), f);
  long position = std::ftell(f);
  int closed = std::fclose(f);
  if (written != static_cast<size_t>(n) || closed != 0 || position < 0) {
    // A full disk or a failing device: the file would silently stop growing.
    TraceHook("파일 받기 에러");
    TraceHook("short write to %s: %d of %d bytes", fileName, static_cast<int>(written), n);
    fileName[0] = '\0';
    remainingBytes.store(0);
    AbandonRun();
    return false;
  }

  const int D = static_cast<int>(position);
  uint32_t seconds = (clock_.Now() - startTime) / 1000u;
  const int S = seconds == 0 ? 1 : static_cast<int>(seconds);
  const int Bps = D / S;
  const int Dk = D / 1024;
  const int Kps = Dk / S;
  const int Dm = Dk / 1024;
  const int Mps = Dm / S;
  // The total is the announced size: on disk, still in the file ring, and still expected.
  // Leaving out what waits in the ring would show a full bar and a shrinking total while
  // much of a fast download is not yet written.
  const int T = announcedSize_;
  const int Tk = T / 1024;
  const int Tm = Tk / 1024;

  char speed[64];
  char received[64];
  char total[64];
  FormatSize(speed, sizeof speed, Mps, Kps, Bps, "MB/s", "KB/s", "Bytes/s");
  FormatSize(received, sizeof received, Dm, Dk, D, "MB", "KB", "Bytes");
  FormatSize(total, sizeof total, Tm, Tk, T, "MB", "KB", "Bytes");

  int rest = 0;
  if (Mps != 0) {
    rest = (Tm - Dm) / Mps;
    progressBar.SetProgress(Dm, Tm);
  } else if (Kps != 0) {
    rest = (Tk - Dk) / Kps;
    progressBar.SetProgress(Dk, Tk);
  } else {
    // Fewer bytes than seconds (a question stayed open for long): estimate from the
    // elapsed time instead of dividing by a speed of zero.
    rest = Bps != 0 ? (T - D) / Bps
                    : static_cast<int>(std::min<long long>(INT_MAX, static_cast<long long>(T - D) * S / std::max(D, 1)));
    progressBar.SetProgress(D, T);
  }

  statusText.SetTextF(Translate("%d. %s 받는중 %s / %s"), patchNumber, fileName, received, total);
  restTimeValue.SetTextF(Translate("%d 초"), rest);
  speedValue.SetText(speed);
  return true;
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
  if (!InstallFile(fileName)) {
    AbandonRun();
    return;
  }
  TraceHook("파일 받기 완료");
  SendFileAck();
}
