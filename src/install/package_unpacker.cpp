// UnpackPackage: reads a package record by record into the staging folder, then moves its
// folders and files into place below the current folder once the package was read to its
// end, and reports the package installed.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "install/installer.h"
#include "install/safe_path.h"
#include "install/staging.h"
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
Outcome CopyContent(PackageReader& reader, const char* name, const char* shown, uint32_t size, unsigned char* piece) {
  FILE* out = port::OpenFile(name, "wb");
  if (out == nullptr) {
    ShowWriteFailure(shown);
    return Outcome::Failed;
  }
  // Every write is a whole piece already; a stdio buffer would only copy it once more.
  std::setvbuf(out, nullptr, _IONBF, 0);
  const char* failure = nullptr;
  for (uint32_t left = size; left > 0 && failure == nullptr;) {
    size_t length = left < kPieceBytes ? left : kPieceBytes;
    if (!reader.Read(piece, length)) {
      failure = "content not exist";
    } else if (port::FaultPoint(), std::fwrite(piece, 1, length, out) != length) {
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
  TraceHook("%s %s", failure, shown);
  ShowWriteFailure(shown);
  return Outcome::Failed;
}

// One record of the package, to be moved into place once all of them are staged.
struct PlannedRecord {
  bool folder = false;
  std::string name;
  size_t staged = 0;  // a file's record number: TreeName(staged)
};

// True when a file record cannot be moved into place: its place, or a folder on its way,
// holds something of another kind (a folder or a link where the file goes, a file where
// one of its folders goes). Checked before the first move, so nothing is moved at all.
// A folder record's place is not examined, as creating a folder never was.
bool FindObstacle(const std::vector<PlannedRecord>& plan, std::string& obstacle) {
  for (const PlannedRecord& r : plan) {
    if (r.folder) continue;
    const port::Kind kind = port::KindOf(r.name.c_str());
    if ((kind != port::Kind::None && kind != port::Kind::File) || FileInTheWay(r.name)) {
      obstacle = r.name;
      return true;
    }
  }
  return false;
}

// Moves the staged records into place, in the package's order (a name written twice ends
// with its last record's content); missing folders are created. The running program's
// own file is swapped in. False, after the box, when one cannot be moved.
bool MovePlan(const std::vector<PlannedRecord>& plan, Host& host) {
  for (const PlannedRecord& r : plan) {
    const char* name = r.name.c_str();
    if (r.folder) {
      // Something of that name is no error; a folder that cannot be made fails the files
      // inside it, if any.
      if (port::KindOf(name) == port::Kind::None && (!MakeParentFolders(r.name) || !port::MakeFolder(name))) {
        TraceHook("cannot make the folder %s", name);
      }
      continue;
    }
    std::string staged = TreeName(r.staged);
    bool ok = MakeParentFolders(r.name);
    if (ok && port::IsRunningProgram(name)) {
      TraceHook("replace the running program %s", name);
      FILE* f = port::OpenFile(staged.c_str(), "r+b");
      ok = f != nullptr && port::FlushFile(f);
      if (f != nullptr) std::fclose(f);
      ok = ok && port::ReplaceRunningProgram(staged.c_str(), name);
    } else if (ok) {
      ok = port::RenameFile(staged.c_str(), name);
      if (ok) host.Wrote(r.name);
    }
    if (!ok) {
      TraceHook("cannot put %s in place", name);
      ShowWriteFailure(name);
      return false;
    }
  }
  return true;
}

// Steps through the records up to the end record, the first malformed record, or the
// first file that cannot be written (its box is shown here).
Outcome UnpackRecords(PackageReader& reader, Host& host, std::vector<PlannedRecord>& plan) {
  std::unordered_set<std::string> folders;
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
        (!port::HasNativeName(name) && (reason = "no native spelling") != nullptr) ||
        (IsClientOwnName(name) && (reason = "a name the client keeps for itself") != nullptr)) {
      TraceHook("refused name %s (%s)", name, reason);
      ShowWriteFailure(name);
      return Outcome::Failed;
    }

    if (code == package::kCodeFolder) {
      SetStatusF(host, Translate("%s 폴더를 만듭니다"), name);
      TraceHook("mkdir %s", name);
      // Folders are made when the records are moved into place.
      plan.push_back({true, name, 0});
      folders.insert(name);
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
    // A path the package names as a folder and then as a file can be neither.
    if (folders.count(name) != 0) {
      TraceHook("%s is a folder of the package", name);
      ShowWriteFailure(name);
      return Outcome::Failed;
    }
    const size_t record = plan.size();
    std::string staged = TreeName(record);
    Outcome written = CopyContent(reader, staged.c_str(), name, size, piece.get());
    if (written != Outcome::Complete) return written;
    plan.push_back({false, name, record});
  }
}

}  // namespace

bool UnpackPackage(const char* path, Host& host) { return UnpackPackage(path, path, host); }

bool UnpackPackage(const char* path, const char* shown, Host& host) {
  FILE* file = port::OpenFile(path, "rb");
  if (file == nullptr) {
    ShowBox(shown, Translate("파일 열기 실패"), ui::Buttons::Ok);
    return false;
  }
  // Records of an earlier, interrupted install never mix into this one.
  port::RemoveTree(kStagingTree);
  std::vector<PlannedRecord> plan;
  Outcome outcome;
  {
    PackageReader reader(file, host);
    TraceHook("Unpack %s", path);
    if (MakeParentFolders(TreeName(0))) {
      outcome = UnpackRecords(reader, host, plan);
    } else {
      TraceHook("cannot make %s", kStagingTree);
      ShowWriteFailure(shown);
      outcome = Outcome::Failed;
    }
  }
  // A package that does not reach its end record is not installed: nothing of it is
  // moved into place, and the patch is not recorded, so the next run receives it again.
  if (outcome == Outcome::Malformed) ShowBox(shown, "unpack error", ui::Buttons::Ok);
  std::string obstacle;
  if (outcome == Outcome::Complete && FindObstacle(plan, obstacle)) {
    TraceHook("%s is in the way of the package", obstacle.c_str());
    ShowWriteFailure(obstacle.c_str());
    outcome = Outcome::Failed;
  }
  bool installed = outcome == Outcome::Complete && MovePlan(plan, host);
  port::RemoveTree(kStagingTree);
  port::RemoveFolder(kStagingFolder);  // left only when it holds something else
  if (!installed) return false;
  host.RecordPatch();
  return true;
}

}  // namespace install
