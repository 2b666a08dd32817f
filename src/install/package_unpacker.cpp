// UnpackPackage: reads a package record by record and creates its folders and files below
// the current folder; records the patch number once the package has been read.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "ui/dlg_item.h"
#include "ui/message_box.h"
#include "ui/message_catalogue.h"
#include "ui/trace.h"
#include "install/content_allocator.h"
#include "install/installer.h"
#include "install/safe_path.h"
#include "port/files.h"

namespace install {

unsigned char* AllocateContentNothrow(size_t size) { return new (std::nothrow) unsigned char[size == 0 ? 1 : size]; }

ContentAllocator AllocateContent = AllocateContentNothrow;

}  // namespace install

namespace {

constexpr int kCodeFolder = 'd';
constexpr int kCodeFile = 'f';
constexpr int kCodeEnd = 'e';

// Record headers are read a byte at a time; a large buffer keeps that to a few reads of
// the disk per megabyte.
constexpr size_t kPackageBufferBytes = 1 << 20;

// The package being read, with the count of bytes taken from it, so a content size can
// be checked against what the package still holds before memory is set aside for it.
class PackageReader {
 public:
  explicit PackageReader(FILE* file) : file_(file) {
    buffer_.reset(new (std::nothrow) char[kPackageBufferBytes]);
    if (buffer_) std::setvbuf(file_, buffer_.get(), _IOFBF, kPackageBufferBytes);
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
  std::unique_ptr<char[]> buffer_;
  uint64_t size_ = kUnknownSize;
  uint64_t position_ = 0;
};

void ShowWriteFailure(const char* name) { ShowBox(name, Translate("파일 쓰기 실패"), ui::Buttons::Ok); }

// Writes the whole content in one piece. A file that could not be written completely is
// removed, so that no short file is left looking installed.
bool WriteContent(const char* name, const unsigned char* content, size_t size) {
  FILE* out = port::OpenFile(name, "wb");
  if (out == nullptr) return false;
  // The content is in memory already; a stdio buffer would only copy it once more.
  std::setvbuf(out, nullptr, _IONBF, 0);
  bool written = std::fwrite(content, 1, size, out) == size;
  bool closed = std::fclose(out) == 0;
  if (written && closed) return true;
  TraceHook(written ? "fclose:err %s" : "fwrite:err %s", name);
  port::RemoveFile(name);
  return false;
}

enum class Outcome { Complete, Malformed, Failed };

// Steps through the records up to the end record, the first malformed record, or the
// first file that cannot be written (its box is shown here).
Outcome UnpackRecords(PackageReader& package, InstallSink& sink) {
  // A name length is at most 255, so name[length] always has room for our own NUL.
  char name[256];
  for (;;) {
    int code = package.Byte();
    if (code < 0) {
      TraceHook("code not exist");
      return Outcome::Malformed;
    }
    int length = package.Byte();
    if (length < 0) {
      TraceHook("len not exist");
      return Outcome::Malformed;
    }
    if (length == 0 || !package.Read(name, static_cast<size_t>(length))) {
      TraceHook("name not exist");
      return Outcome::Malformed;
    }
    name[length] = '\0';

    if (code == kCodeEnd) return Outcome::Complete;  // its name is not used
    if (code != kCodeFolder && code != kCodeFile) {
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
    if (!install::IsSafeRelativePath(name, &reason) ||
        (!port::HasNativeName(name) && (reason = "no native spelling") != nullptr)) {
      TraceHook("refused name %s (%s)", name, reason);
      ShowWriteFailure(name);
      return Outcome::Failed;
    }

    if (code == kCodeFolder) {
      sink.StatusLine().SetTextF(Translate("%s 폴더를 만듭니다"), name);
      TraceHook("mkdir %s", name);
      port::MakeFolder(name);  // an existing folder is no error
      continue;
    }

    unsigned char sizeBytes[4];
    if (!package.Read(sizeBytes, sizeof sizeBytes)) {
      TraceHook("size not exist");
      return Outcome::Malformed;
    }
    uint32_t size = static_cast<uint32_t>(sizeBytes[0]) | static_cast<uint32_t>(sizeBytes[1]) << 8 |
                    static_cast<uint32_t>(sizeBytes[2]) << 16 | static_cast<uint32_t>(sizeBytes[3]) << 24;
    // A package that ends inside a file's content is malformed: the file is not written
    // at all rather than with bytes that were never read, and no memory is set aside for
    // content the package cannot hold.
    if (!package.MayHold(size)) {
      TraceHook("content not exist");
      return Outcome::Malformed;
    }
    std::unique_ptr<unsigned char[]> content(install::AllocateContent(size));
    if (!content) {
      TraceHook("no memory for %s [%u]", name, static_cast<unsigned>(size));
      ShowWriteFailure(name);
      return Outcome::Failed;
    }
    if (!package.Read(content.get(), size)) {
      TraceHook("content not exist");
      return Outcome::Malformed;
    }
    sink.StatusLine().SetTextF(Translate("%s 파일 쓰는중"), name);
    TraceHook("mkfile %s", name);
    if (!WriteContent(name, content.get(), size)) {
      ShowWriteFailure(name);
      return Outcome::Failed;
    }
  }
}

}  // namespace

bool UnpackPackage(const char* path, InstallSink& sink) {
  FILE* file = port::OpenFile(path, "rb");
  if (file == nullptr) {
    ShowBox(path, Translate("파일 열기 실패"), ui::Buttons::Ok);
    return false;
  }
  Outcome outcome;
  {
    PackageReader package(file);
    TraceHook("Unpack %s", path);
    outcome = UnpackRecords(package, sink);
  }
  if (outcome == Outcome::Failed) return false;
  // A malformed package keeps what was unpacked before the bad record and still counts
  // as installed.
  if (outcome == Outcome::Malformed) ShowBox(path, "unpack error", ui::Buttons::Ok);
  sink.RecordPatch();
  return true;
}
