// What becomes of a received file: ".kgz" files are expanded with zlib's gzip reader into
// the staging folder and the package inside is unpacked; the running program's own file
// is swapped in; every other file is moved from the staging folder into place.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "install/gunzip.h"
#include "install/installer.h"
#include "install/package_stream.h"
#include "install/staging.h"
#include "install/status_text.h"
#include "port/disk_space.h"
#include "port/files.h"
#include "port/self_update.h"
#include "protocol/little_endian.h"
#include "ui/message_catalogue.h"
#include "ui/size_text.h"
#include "ui/trace.h"

namespace install {

namespace {

constexpr char kCompressedSuffix[] = ".kgz";

// The expansion's boxes belong to the main window, the unpacker's and the moves' to none.
constexpr bool kOfMainWindow = true;
constexpr size_t kSuffixLength = sizeof kCompressedSuffix - 1;

// Larger reads than the format needs: the copied bytes are the same, the copy is faster.
constexpr unsigned kGzipBufferBytes = 128 * 1024;
constexpr unsigned kCopyChunkBytes = 64 * 1024;

// The gzip signature and the trailer that ends every member: CRC-32 and the size of the
// uncompressed data modulo 2^32, both little-endian.
constexpr unsigned char kGzipMagic[2] = {0x1f, 0x8b};
constexpr long kSizeFieldBytes = 4;
constexpr long kGzipShortest = 18;

// The fewest bytes the expansion of name writes: the last gzip member's size field (the
// data of a single-member stream, modulo 4 GiB) or, for data without the gzip signature,
// which is copied as it is, the file's own size. 0 when it cannot be told.
uint64_t ExpandedSizeAtLeast(const char* name) {
  FILE* f = port::OpenFile(name, "rb");
  if (f == nullptr) return 0;
  uint64_t size = 0;
  unsigned char head[2] = {};
  bool gzip = std::fread(head, 1, sizeof head, f) == sizeof head && std::memcmp(head, kGzipMagic, 2) == 0;
  long end = std::fseek(f, 0, SEEK_END) == 0 ? std::ftell(f) : -1;
  if (!gzip) {
    if (end > 0) size = static_cast<uint64_t>(end);
  } else if (end >= kGzipShortest && std::fseek(f, end - kSizeFieldBytes, SEEK_SET) == 0) {
    unsigned char field[4];
    if (std::fread(field, 1, sizeof field, f) == sizeof field) size = le::GetU32(field);
  }
  std::fclose(f);
  return size;
}

// The folder whose file system receives name: the part before its last separator.
std::string FolderOf(const std::string& name) {
  size_t separator = name.find_last_of("\\/");
  return separator == std::string::npos ? std::string(".") : name.substr(0, separator + 1);
}

// False, with the box that names both figures, when the file system of target has
// certainly less room than needed. A free space that cannot be told does not stop us.
bool RoomFor(const std::string& target, const char* shown, uint64_t needed, Host& host) {
  uint64_t free = 0;
  if (needed == 0 || !port::QueryFreeSpace(port::NativePath(FolderOf(target).c_str()).c_str(), free)) return true;
  if (free >= needed) return true;
  TraceHook("no room for %s: %" PRIu64 " needed, %" PRIu64 " free", target.c_str(), needed, free);
  ShowFailureF(host, kOfMainWindow, Translate("에러"),
               Translate("%s 파일을 풀 공간이 부족합니다 (필요 %s, 남은 공간 %s)"), shown, ui::SizeText(needed).text,
               ui::SizeText(free).text);
  return false;
}

void ShowWriteFailure(const char* name, Host& host) {
  host.ShowFailure(Failure{Translate("파일 쓰기 실패"), name, !kOfMainWindow});
}

// A received plain file, complete under staged, takes the place of name.
bool MovePlainFile(const char* name, const char* staged, Host& host) {
  if (std::strcmp(name, staged) == 0) return true;
  const port::Kind kind = port::KindOf(name);
  if ((kind != port::Kind::None && kind != port::Kind::File) || FileInTheWay(name) || !MakeParentFolders(name) ||
      !port::RenameFile(staged, name)) {
    TraceHook("cannot put %s in place", name);
    port::RemoveFile(staged);
    ShowWriteFailure(name, host);
    return false;
  }
  host.Wrote(name);
  return true;
}

// The running program's own file, complete under staged, is swapped in; a failure leaves
// nothing staged and shows its box.
bool ReplaceProgram(const char* name, const char* staged, Host& host) {
  if (SwapInRunningProgram(staged, name)) return true;
  port::RemoveFile(staged);
  ShowWriteFailure(name, host);
  return false;
}

}  // namespace

unsigned char* Host::Allocate(size_t size) { return new (std::nothrow) unsigned char[size == 0 ? 1 : size]; }

bool HasExtension(const char* name, const char* extension) {
  const char* dot = std::strchr(name, '.');
  return dot != nullptr && std::strcmp(dot + 1, extension) == 0;
}

bool GunzipCopy(gzFile in, FILE* out) {
  static_assert(kCopyChunkBytes <= 0x7FFFFFFF, "gzread returns an int");
  unsigned char buffer[kCopyChunkBytes];
  for (;;) {
    int got = gzread(in, buffer, kCopyChunkBytes);
    if (got < 0) {
      TraceHook("gzread:err");
      std::fclose(out);
      gzclose(in);
      return false;
    }
    if (got == 0) {
      if (std::fclose(out) != 0) {
        TraceHook("fclose:err");
        gzclose(in);
        return false;
      }
      // A gzip stream cut short reads like a shorter one; only the close tells.
      if (gzclose(in) != Z_OK) {
        TraceHook("gzclose:err");
        return false;
      }
      return true;
    }
    if (std::fwrite(buffer, 1, static_cast<size_t>(got), out) != static_cast<size_t>(got)) {
      TraceHook("fwrite:err");
      std::fclose(out);
      gzclose(in);
      return false;
    }
  }
}

bool ExpandFile(const char* name, Host& host) {
  size_t length = std::strlen(name);
  if (length <= kSuffixLength) return false;
  if (std::strcmp(name + length - kSuffixLength, kCompressedSuffix) != 0) return false;
  std::string target(name, length - kSuffixLength);
  return ExpandFileTo(name, target.c_str(), target.c_str(), 1, host);
}

bool ExpandFileTo(const char* name, const char* target, const char* shown, unsigned roomFactor, Host& host) {
  // The received file goes on every way out: kept, it would only take the room the next
  // run needs to receive it again.
  if (!RoomFor(target, shown, ExpandedSizeAtLeast(name) * roomFactor, host)) {
    port::RemoveFile(name);
    return false;
  }
  gzFile in = gzopen(port::NativePath(name).c_str(), "rb");
  if (in == nullptr) {
    ShowFailureF(host, kOfMainWindow, "open:read error", "%s", name);
    return false;
  }
  gzbuffer(in, kGzipBufferBytes);
  FILE* out = port::OpenFile(target, "wb");
  if (out == nullptr) {
    gzclose(in);
    ShowFailureF(host, kOfMainWindow, "open:write error", "%s", shown);
    return false;
  }
  TraceHook("unzip %s -> %s", name, target);
  bool ok = GunzipCopy(in, out);
  // A partial expansion is of no use, and may fill the disk the next run needs.
  if (!ok) port::RemoveFile(target);
  port::RemoveFile(name);
  return ok;
}

bool IsPackageName(const char* name) { return HasExtension(name, "kgz") && !port::IsRunningProgram(name); }

bool InstallFile(const char* name, const char* staged, Host& host) { return InstallFile(name, staged, host, nullptr); }

bool InstallFile(const char* name, const char* staged, Host& host, StreamedInstall* streamed) {
  const bool streamedWhole = streamed != nullptr && streamed->Staged();
  if (!streamedWhole && streamed != nullptr) streamed->Cancel();
  if (port::IsRunningProgram(name) && std::strcmp(name, staged) != 0) return ReplaceProgram(name, staged, host);
  if (!HasExtension(name, "kgz")) return MovePlainFile(name, staged, host);
  // Every name treated as compressed has its first "." at the suffix: the base name is
  // what the player knows the expanded package by.
  std::string base(name, static_cast<size_t>(std::strchr(name, '.') - name));
  // A stale expanded package, left beside the game's files by a client that expanded
  // packages in place, never survives into this install.
  if (!base.empty() && port::KindOf(base.c_str()) == port::Kind::File) port::RemoveFile(base.c_str());

  SetStatusF(host, Translate("%s 파일의 압축을 풉니다"), name);
  const size_t length = std::strlen(name);
  const bool named = length > kSuffixLength && std::strcmp(name + length - kSuffixLength, kCompressedSuffix) == 0;
  if (streamedWhole && !named) streamed->Cancel();
  if (streamedWhole && named) {
    // Inflated and staged while it was received: the received file has served its turn.
    SetStatusF(host, Translate("%s 파일 묶음을 풉니다"), name);
    if (std::strcmp(name, staged) != 0) port::RemoveFile(staged);
    bool unpacked = streamed->Place(base.c_str(), host);
    port::RemoveFolder(kStagingFolder);
    return unpacked;
  }
  // What an interrupted install left never mixes into this one.
  ClearInstallArea();
  // Room for the expanded package and for the records unpacked from it.
  if (!named || !MakeParentFolders(kStagingPackage) || !ExpandFileTo(staged, kStagingPackage, base.c_str(), 2, host)) {
    if (named && std::strcmp(name, staged) != 0) port::RemoveFile(staged);
    SetStatusF(host, Translate("%s 압축을 푸는데 실패했습니다"), name);
    port::RemoveFolder(kStagingFolder);
    return false;
  }
  SetStatusF(host, Translate("%s 파일 묶음을 풉니다"), name);
  bool unpacked = UnpackPackage(kStagingPackage, base.c_str(), host);
  port::RemoveFile(kStagingPackage);
  // Left only when it holds something else (files being received).
  port::RemoveFolder(kStagingFolder);
  return unpacked;
}

bool InstallFile(const char* name, Host& host) { return InstallFile(name, name, host, nullptr); }

}  // namespace install
