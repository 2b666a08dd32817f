// UnpackPackage: reads a package record by record and creates its folders and files below
// the current folder; records the patch number once the package was read to its end.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "install/installer.h"
#include "install/safe_path.h"
#include "install/status_text.h"
#include "port/files.h"
#include "port/self_update.h"
#include "protocol/little_endian.h"
#include "protocol/package_format.h"
#include "ui/message_box.h"
#include "ui/message_catalogue.h"
#include "ui/trace.h"

namespace install {

namespace {

// Record headers are read a byte at a time; a large buffer keeps that to a few reads of
// the disk per megabyte.
constexpr size_t kPackageBufferBytes = 1 << 20;
// A file's content goes to disk in pieces of this size, whatever size its record gives.
constexpr size_t kPieceBytes = 1 << 20;

// The package being read, with the count of bytes taken from it, so a content size can
// be checked against what the package still holds before a file is opened for it.
class PackageReader {
 public:
  PackageReader(FILE* file, Host& host) : file_(file) {
    buffer_.reset(host.Allocate(kPackageBufferBytes));
    if (buffer_) std::setvbuf(file_, reinterpret_cast<char*>(buffer_.get()), _IOFBF, kPackageBufferBytes);
    // ftell is a long: where it cannot tell the size (above 2 GiB on Windows), the check
    // falls back on the short read that follows anyway.
    if (std::fseek(file_, 0, SEEK_END) == 0) {
      long end = std::ftell(file_);
      if (end >= 0) size_ = static_cast<uint64_t>(end);
    }
    std::rewind(file_);
  }
  ~PackageReader() { std::fclose(file_); }
  PackageReader(const PackageReader&) = delete;
  PackageReader& operator=(const PackageReader&) = delete;

  // The next byte (0..255), or -1 at the end of the package.
  int Byte() {
    int c = std::getc(file_);
    if (c != EOF) ++position_;
    return c;
  }

  // Reads exactly length bytes; false when fewer are there.
  bool Read(void* into, size_t length) {
    size_t got = std::fread(into, 1, length, file_);
    position_ += got;
    return got == length;
  }

  // False when the package certainly holds fewer than length more bytes.
  bool MayHold(uint64_t length) const { return size_ == kUnknownSize || length <= size_ - position_; }

 private:
  static constexpr uint64_t kUnknownSize = UINT64_MAX;
  FILE* file_;
  std::unique_ptr<unsigned char[]> buffer_;  // set before any read, released after the close
  uint64_t size_ = kUnknownSize;
  uint64_t position_ = 0;
};

void ShowWriteFailure(const char* name) { ShowBox(name, Translate("파일 쓰기 실패"), ui::Buttons::Ok); }

enum class Outcome { Complete, Malformed, Failed };

// Copies size bytes of the package into the file name, piece by piece. On any failure the
// file is removed, so that no short file is left looking installed.
Outcome CopyContent(PackageReader& reader, const char* name, uint32_t size, unsigned char* piece) {
  FILE* out = port::OpenFile(name, "wb");
  if (out == nullptr) {
    ShowWriteFailure(name);
    return Outcome::Failed;
  }
  // Every write is a whole piece already; a stdio buffer would only copy it once more.
  std::setvbuf(out, nullptr, _IONBF, 0);
  const char* failure = nullptr;
  for (uint32_t left = size; left > 0 && failure == nullptr;) {
    size_t length = left < kPieceBytes ? left : kPieceBytes;
    if (!reader.Read(piece, length)) {
      failure = "content not exist";
    } else if (std::fwrite(piece, 1, length, out) != length) {
      failure = "fwrite:err";
    }
    left -= static_cast<uint32_t>(length);
  }
  if (std::fclose(out) != 0 && failure == nullptr) failure = "fclose:err";
  if (failure == nullptr) return Outcome::Complete;
  port::RemoveFile(name);
  if (std::strcmp(failure, "content not exist") == 0) {
    TraceHook("%s", failure);
    return Outcome::Malformed;
  }
  TraceHook("%s %s", failure, name);
  ShowWriteFailure(name);
  return Outcome::Failed;
}

// Writes one file record's content. The running program's own file is written beside it
// and then swapped in: it cannot be written in place while it runs.
Outcome WriteRecordFile(PackageReader& reader, const char* name, uint32_t size, unsigned char* piece) {
  if (!port::IsRunningProgram(name)) return CopyContent(reader, name, size, piece);
  std::string staged = ReceivingName(name);
  Outcome outcome = CopyContent(reader, staged.c_str(), size, piece);
  if (outcome != Outcome::Complete) return outcome;
  TraceHook("replace the running program %s", name);
  if (port::ReplaceRunningProgram(staged.c_str(), name)) return Outcome::Complete;
  port::RemoveFile(staged.c_str());
  ShowWriteFailure(name);
  return Outcome::Failed;
}

// Steps through the records up to the end record, the first malformed record, or the
// first file that cannot be written (its box is shown here).
Outcome UnpackRecords(PackageReader& reader, Host& host) {
  // A name length is at most 255, so name[length] always has room for our own NUL.
  char name[package::kMaxNameBytes];
  static_assert(package::kMaxNameBytes > 255, "room for the longest name and a NUL");
  std::unique_ptr<unsigned char[]> piece;
  for (;;) {
    int code = reader.Byte();
    if (code < 0) {
      TraceHook("code not exist");
      return Outcome::Malformed;
    }
    int length = reader.Byte();
    if (length < 0) {
      TraceHook("len not exist");
      return Outcome::Malformed;
    }
    if (length == 0 || !reader.Read(name, static_cast<size_t>(length))) {
      TraceHook("name not exist");
      return Outcome::Malformed;
    }
    name[length] = '\0';

    if (code == package::kCodeEnd) return Outcome::Complete;  // its name is not used
    if (code != package::kCodeFolder && code != package::kCodeFile) {
      TraceHook("error code %c[%d]", code, code);
      return Outcome::Malformed;
    }
    // Names that decide where something is created must carry their NUL and stay inside
    // the game folder. A bad name is refused, never repaired.
    if (std::memchr(name, '\0', static_cast<size_t>(length)) == nullptr) {
      TraceHook("name without NUL");
      return Outcome::Malformed;
    }
    const char* reason = nullptr;
    // A name the platform cannot spell (POSIX: not in the locale's character set) is
    // refused as an unsafe one.
    if (!IsSafeRelativePath(name, &reason) ||
        (!port::HasNativeName(name) && (reason = "no native spelling") != nullptr)) {
      TraceHook("refused name %s (%s)", name, reason);
      ShowWriteFailure(name);
      return Outcome::Failed;
    }

    if (code == package::kCodeFolder) {
      SetStatusF(host, Translate("%s 폴더를 만듭니다"), name);
      TraceHook("mkdir %s", name);
      port::MakeFolder(name);  // an existing folder is no error
      continue;
    }

    unsigned char sizeBytes[4];
    if (!reader.Read(sizeBytes, sizeof sizeBytes)) {
      TraceHook("size not exist");
      return Outcome::Malformed;
    }
    uint32_t size = le::GetU32(sizeBytes);
    // What kespack never builds: a content of 2 GiB or more.
    if (size >= package::kSizeLimit) {
      TraceHook("content too large [%u]", static_cast<unsigned>(size));
      return Outcome::Malformed;
    }
    // A package that ends inside a file's content is malformed: the file is not touched
    // at all rather than cut short.
    if (!reader.MayHold(size)) {
      TraceHook("content not exist");
      return Outcome::Malformed;
    }
    if (!piece && size > 0) {
      piece.reset(host.Allocate(kPieceBytes));
      if (!piece) {
        TraceHook("no memory for %s [%u]", name, static_cast<unsigned>(size));
        ShowWriteFailure(name);
        return Outcome::Failed;
      }
    }
    SetStatusF(host, Translate("%s 파일 쓰는중"), name);
    TraceHook("mkfile %s", name);
    Outcome written = WriteRecordFile(reader, name, size, piece.get());
    if (written != Outcome::Complete) return written;
  }
}

}  // namespace

bool UnpackPackage(const char* path, Host& host) {
  FILE* file = port::OpenFile(path, "rb");
  if (file == nullptr) {
    ShowBox(path, Translate("파일 열기 실패"), ui::Buttons::Ok);
    return false;
  }
  Outcome outcome;
  {
    PackageReader reader(file, host);
    TraceHook("Unpack %s", path);
    outcome = UnpackRecords(reader, host);
  }
  if (outcome == Outcome::Failed) return false;
  // A package that does not reach its end record is not installed: the patch is not
  // recorded, so the next run receives it again. What was unpacked before the bad record
  // stays; the next run writes it anew.
  if (outcome == Outcome::Malformed) {
    ShowBox(path, "unpack error", ui::Buttons::Ok);
    return false;
  }
  host.RecordPatch();
  return true;
}

}  // namespace install
