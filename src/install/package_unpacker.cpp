// UnpackPackage: reads a package record by record into the staging folder, then moves its
// folders and files into place below the current folder once the package was read to its
// end, and reports the package installed.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "install/installer.h"
#include "install/package_records.h"
#include "install/safe_path.h"
#include "install/staging.h"
#include "install/status_text.h"
#include "port/files.h"
#include "port/self_update.h"
#include "protocol/little_endian.h"
#include "protocol/package_format.h"
#include "ui/message_catalogue.h"
#include "ui/trace.h"

namespace install {

namespace {

// Record headers are read a byte at a time; a large buffer keeps that to a few reads of
// the disk per megabyte.
constexpr size_t kPackageBufferBytes = 1 << 20;
// A file's content goes to disk in pieces of this size, whatever size its record gives.
constexpr size_t kPieceBytes = 1 << 20;
// The records it takes for one more lane of renames to be worth its thread.
constexpr size_t kRecordsPerRenameLane = 64;

// The package being read, from a file or from a source (the streamed install), with the
// count of bytes taken from it, so a content size can be checked against what the
// package still holds before a file is opened for it (a source's size is not known: the
// short read that follows tells). A quiet reader shows no box: its caller falls back on
// the installer that does.
class PackageReader {
 public:
  PackageReader(FILE* file, Host& host) : file_(file), host_(host), status_(host) {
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
  PackageReader(ByteSource& source, Host& host) : source_(&source), host_(host), status_(host), quiet_(true) {
    buffer_.reset(host.Allocate(kPackageBufferBytes));
  }
  ~PackageReader() {
    if (file_ != nullptr) std::fclose(file_);
  }
  PackageReader(const PackageReader&) = delete;
  PackageReader& operator=(const PackageReader&) = delete;

  // False when a source has no buffer to read into.
  bool Ready() const { return file_ != nullptr || buffer_; }
  bool Quiet() const { return quiet_; }
  Host& GetHost() const { return host_; }
  PacedStatus& Status() { return status_; }

  // The next byte (0..255), or -1 at the end of the package.
  int Byte() {
    int c = EOF;
    if (file_ != nullptr) {
      c = std::getc(file_);
    } else if (next_ < end_ || Refill()) {
      c = buffer_[next_++];
    }
    if (c != EOF) ++position_;
    return c;
  }

  // Reads exactly length bytes; false when fewer are there.
  bool Read(void* into, size_t length) {
    size_t got = 0;
    if (file_ != nullptr) {
      got = std::fread(into, 1, length, file_);
    } else {
      unsigned char* to = static_cast<unsigned char*>(into);
      while (got < length && (next_ < end_ || Refill())) {
        size_t take = std::min(length - got, end_ - next_);
        std::memcpy(to + got, &buffer_[next_], take);
        next_ += take;
        got += take;
      }
    }
    position_ += got;
    return got == length;
  }

  bool RoomToStage(uint64_t size) { return source_ == nullptr || source_->RoomToStage(size); }

  // False when the package certainly holds fewer than length more bytes.
  bool MayHold(uint64_t length) const { return size_ == kUnknownSize || length <= size_ - position_; }

 private:
  bool Refill() {
    next_ = 0;
    end_ = source_->Pull(buffer_.get(), kPackageBufferBytes);
    return end_ > 0;
  }

  static constexpr uint64_t kUnknownSize = UINT64_MAX;
  FILE* file_ = nullptr;
  ByteSource* source_ = nullptr;
  std::unique_ptr<unsigned char[]> buffer_;  // set before any read, released after the close
  size_t next_ = 0;                          // a source's bytes in buffer_: next_ up to end_
  size_t end_ = 0;
  uint64_t size_ = kUnknownSize;
  uint64_t position_ = 0;
  Host& host_;
  PacedStatus status_;
  bool quiet_ = false;
};

void ShowWriteFailure(const char* name, Host& host) {
  host.ShowFailure(Failure{Translate("파일 쓰기 실패"), name, false});
}

void ShowWriteFailure(const PackageReader& reader, const char* name) {
  if (!reader.Quiet()) ShowWriteFailure(name, reader.GetHost());
}

// Copies size bytes of the package into the file name, piece by piece. On any failure the
// file is removed, so that no short file is left looking installed.
Outcome CopyContent(PackageReader& reader, const char* name, const char* shown, uint32_t size, unsigned char* piece) {
  FILE* out = port::OpenFile(name, "wb");
  if (out == nullptr) {
    TraceHook("cannot stage %s", shown);
    ShowWriteFailure(reader, shown);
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
  ShowWriteFailure(reader, shown);
  return Outcome::Failed;
}

// What two names Windows may take for one file have alike: letters folded to lower case,
// either separator as a backslash, and every byte of a code page 949 character alike
// (its case folding is Windows' business: names too alike only count as one).
std::string NameKey(const std::string& name) {
  std::string key(name);
  for (char& c : key) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b >= 'A' && b <= 'Z') c = static_cast<char>(b - 'A' + 'a');
    if (b >= 0x80) c = static_cast<char>(0x80);
    if (c == '/') c = '\\';
  }
  return key;
}

// The folder part of name ("a\\b" of "a\\b\\c.txt"), empty for a name in the current folder.
std::string ParentOf(const std::string& name) {
  size_t separator = name.find_last_of("\\/");
  return separator == std::string::npos ? std::string() : name.substr(0, separator);
}

// True when a file record cannot be moved into place: its place, or a folder on its way,
// holds something of another kind (a folder or a link where the file goes, a file where
// one of its folders goes). Checked before the first move, so nothing is moved at all.
// A folder record's place is not examined, as creating a folder never was.
bool FindObstacle(std::vector<PlannedRecord>& plan, std::string& obstacle) {
  // The folders of the last file found clear: the records of one folder follow each other.
  // A file whose folder does not exist yet has nothing in its place either.
  std::string clearParent;
  bool cleared = false;
  bool parentMissing = false;
  for (PlannedRecord& r : plan) {
    if (r.folder) continue;
    std::string parent = ParentOf(r.name);
    if (!(cleared && parent == clearParent)) {
      if (FileInTheWay(r.name)) {
        obstacle = r.name;
        return true;
      }
      parentMissing = !parent.empty() && port::KindOf(parent.c_str()) == port::Kind::None;
    }
    r.placeFree = parentMissing;
    const port::Kind kind = parentMissing ? port::Kind::None : port::KindOf(r.name.c_str());
    if (kind != port::Kind::None && kind != port::Kind::File) {
      obstacle = r.name;
      return true;
    }
    clearParent = std::move(parent);
    cleared = true;
  }
  return false;
}

// Renames the staged records at moves (indices into plan, in its order) into place,
// writeThrough as given, on up to port::ConcurrentRenames() threads. Returns the first
// record (in the plan's order) that could not be renamed, or moves.size() when all were.
size_t RenameRecords(const std::vector<PlannedRecord>& plan, const std::vector<size_t>& moves, bool writeThrough) {
  auto rename = [&](size_t i) {
    return port::RenameFile(TreeName(plan[i].staged).c_str(), plan[i].name.c_str(), writeThrough);
  };
  const size_t lanes = std::min(port::ConcurrentRenames(), moves.size() / kRecordsPerRenameLane + 1);
  if (lanes <= 1) {
    for (size_t m = 0; m < moves.size(); ++m) {
      if (!rename(moves[m])) return m;
    }
    return moves.size();
  }
  // A failure stops every lane at the records after it; those before it are still tried,
  // so the failure told is the first in the plan's order, as a single lane tells it.
  std::atomic<size_t> failed{moves.size()};
  auto run = [&](size_t lane) {
    for (size_t m = 0; m < failed; ++m) {
      if (RenameLaneOf(plan[moves[m]].name, lanes) != lane || rename(moves[m])) continue;
      size_t seen = failed;
      while (m < seen && !failed.compare_exchange_weak(seen, m)) {
      }
      return;
    }
  };
  // A lane whose thread cannot be had runs on this one after lane 0.
  std::vector<std::thread> threads;
  size_t started = 1;
  try {
    for (; started < lanes; ++started) threads.emplace_back(run, started);
  } catch (const std::system_error&) {
    TraceHook("renames on %u threads of %u", static_cast<unsigned>(started), static_cast<unsigned>(lanes));
  }
  run(0);
  for (size_t lane = started; lane < lanes; ++lane) run(lane);
  for (std::thread& t : threads) t.join();
  return failed;
}

// Moves the staged records into place, as if one by one in the package's order (a name
// written twice ends with its last record's content; a folder is made where a file of
// its name is not there yet): missing folders are created, the running program's own
// file is swapped in. The renames go in batches, several at a time: a batch is renamed
// before a folder is made whose name one of it takes, and before the program's swap.
class RecordMover {
 public:
  RecordMover(const std::vector<PlannedRecord>& plan, Host& host) : plan_(plan), host_(host) {}

  // False, after the box, when a record cannot be moved.
  bool Move() {
    for (size_t i = 0; i < plan_.size(); ++i) {
      if (!(plan_[i].folder ? MakeFolderOf(plan_[i]) : PlaceFile(i))) return false;
    }
    return RenameBatch();
  }

 private:
  bool Fail(const char* name) {
    TraceHook("cannot put %s in place", name);
    ShowWriteFailure(name, host_);
    return false;
  }

  bool RenameBatch() {
    if (batch_.empty()) return true;
    const size_t failed = RenameRecords(plan_, batch_, flushedOneByOne_);
    if (!flushedOneByOne_) {
      for (size_t m = 0; m < failed; ++m) host_.Wrote(plan_[batch_[m]].name);
    }
    const bool ok = failed == batch_.size() || Fail(plan_[batch_[failed]].name.c_str());
    batch_.clear();
    batchNames_.clear();
    return ok;
  }

  // Renames the batch first when name or a folder of it is a name the batch takes.
  bool ClearTheWay(const std::string& name) {
    if (batch_.empty()) return true;
    for (size_t i = 1; i <= name.size(); ++i) {
      const bool end = i == name.size() || name[i] == '\\' || name[i] == '/';
      if (end && batchNames_.count(NameKey(name.substr(0, i))) != 0) return RenameBatch();
    }
    return true;
  }

  bool MakeFolderOf(const PlannedRecord& r) {
    if (!ClearTheWay(r.name)) return false;
    // Something of that name is no error; a folder that cannot be made fails the files
    // inside it, if any.
    const char* name = r.name.c_str();
    if (port::KindOf(name) == port::Kind::None && (!MakeParentFolders(r.name) || !port::MakeFolder(name))) {
      TraceHook("cannot make the folder %s", name);
    }
    return true;
  }

  bool PlaceFile(size_t i) {
    const PlannedRecord& r = plan_[i];
    // The folders of the last file seen exist: nothing of the move removes a folder.
    std::string parent = ParentOf(r.name);
    if (!(made_ && parent == madeParent_)) {
      if (!ClearTheWay(parent)) return false;
      if (!MakeParentFolders(r.name)) return RenameBatch() && Fail(r.name.c_str());
      madeParent_ = std::move(parent);
      made_ = true;
    }
    // A file in a folder the package makes is no running program.
    if (!r.placeFree && port::IsRunningProgram(r.name.c_str())) {
      return RenameBatch() &&
             (SwapInRunningProgram(TreeName(r.staged).c_str(), r.name.c_str()) || Fail(r.name.c_str()));
    }
    batch_.push_back(i);
    batchNames_.insert(NameKey(r.name));
    return true;
  }

  const std::vector<PlannedRecord>& plan_;
  Host& host_;
  // A record flushed before the moves is on the device once its write-through rename
  // returns; otherwise the flush before the patch is recorded covers it.
  const bool flushedOneByOne_ = port::FlushesStagedFiles();
  std::vector<size_t> batch_;                   // records to rename, in the plan's order
  std::unordered_set<std::string> batchNames_;  // their names, as NameKey gives them
  std::string madeParent_;
  bool made_ = false;
};

// Where records are flushed one by one (Windows), all of them are flushed before the first
// moves: after the whole package is written, when most of it is on its way to the disk
// already (a flush beside each record's creation costs two to four times as much), and
// before anything of the game's files changes. False, after the box, when one fails.
bool FlushStaged(const std::vector<PlannedRecord>& plan, Host& host) {
  if (!port::FlushesStagedFiles()) return true;
  std::vector<std::string> names;
  for (const PlannedRecord& r : plan) {
    if (!r.folder) names.push_back(TreeName(r.staged));
  }
  std::string failed;
  if (port::FlushWritten(names, failed)) return true;
  const char* shown = "";
  for (const PlannedRecord& r : plan) {
    if (!r.folder && TreeName(r.staged) == failed) shown = r.name.c_str();
  }
  TraceHook("the staged records could not be flushed (%s)", failed.c_str());
  ShowWriteFailure(shown, host);
  return false;
}

// A file record after its name: its size, then its content staged. Complete when the
// record was staged (and planned); piece is kept across records.
Outcome StageFileRecord(PackageReader& reader, Host& host, const char* name, std::unique_ptr<unsigned char[]>& piece,
                        const std::unordered_set<std::string>& folders, std::vector<PlannedRecord>& plan) {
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
      ShowWriteFailure(reader, name);
      return Outcome::Failed;
    }
  }
  reader.Status().SetF(Translate("%s 파일 쓰는중"), name);
  TraceHook("mkfile %s", name);
  // A path the package names as a folder and then as a file can be neither.
  if (folders.count(name) != 0) {
    TraceHook("%s is a folder of the package", name);
    ShowWriteFailure(reader, name);
    return Outcome::Failed;
  }
  // Staged flat, by record number: a staged name stays short whatever the record's.
  const size_t record = plan.size();
  std::string staged = TreeName(record);
  if (!reader.RoomToStage(size)) {
    TraceHook("no room to stage %s [%u] while received", name, static_cast<unsigned>(size));
    return Outcome::Failed;
  }
  if (!MakeTreeFolder(record)) {
    TraceHook("cannot stage %s", name);
    ShowWriteFailure(reader, name);
    return Outcome::Failed;
  }
  Outcome written = CopyContent(reader, staged.c_str(), name, size, piece.get());
  if (written != Outcome::Complete) return written;
  PlannedRecord planned;
  planned.name = name;
  planned.staged = record;
  plan.push_back(std::move(planned));
  return Outcome::Complete;
}

// Steps through the records up to the end record, the first malformed record, or the
// first file that cannot be written (its box is shown here unless the reader is quiet).
Outcome UnpackRecords(PackageReader& reader, Host& host, std::vector<PlannedRecord>& plan) {
  // A name length is at most 255, so name[length] always has room for our own NUL.
  char name[package::kMaxNameBytes];
  static_assert(package::kMaxNameBytes > 255, "room for the longest name and a NUL");
  std::unique_ptr<unsigned char[]> piece;
  // The package's folders: a path it names as a folder and then as a file can be neither.
  std::unordered_set<std::string> folders;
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
      ShowWriteFailure(reader, name);
      return Outcome::Failed;
    }

    if (code == package::kCodeFolder) {
      reader.Status().SetF(Translate("%s 폴더를 만듭니다"), name);
      TraceHook("mkdir %s", name);
      // Folders are made when the records are moved into place.
      plan.push_back({true, name});
      folders.insert(name);
      continue;
    }

    Outcome staged = StageFileRecord(reader, host, name, piece, folders, plan);
    if (staged != Outcome::Complete) return staged;
  }
}

// Reads the records into the staging tree (emptied first), the last status shown.
Outcome StageFrom(PackageReader& reader, Host& host, const char* shown, std::vector<PlannedRecord>& plan) {
  // Records of an earlier, interrupted install never mix into this one.
  port::RemoveTree(kStagingTree);
  Outcome outcome = Outcome::Failed;
  TraceHook("Unpack %s", shown);
  if (!reader.Ready()) {
    TraceHook("no memory to unpack %s", shown);
  } else if (MakeParentFolders(TreeName(0))) {
    outcome = UnpackRecords(reader, host, plan);
  } else {
    TraceHook("cannot make %s", kStagingTree);
    ShowWriteFailure(reader, shown);
  }
  reader.Status().Flush();
  return outcome;
}

}  // namespace

Outcome StageRecords(ByteSource& source, Host& host, const char* shown, std::vector<PlannedRecord>& plan) {
  PackageReader reader(source, host);
  return StageFrom(reader, host, shown, plan);
}

size_t RenameLaneOf(const std::string& name, size_t lanes) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : NameKey(name)) hash = (hash ^ c) * 1099511628211ull;
  return static_cast<size_t>(hash % lanes);
}

bool PlaceStaged(Outcome outcome, std::vector<PlannedRecord>& plan, const char* shown, Host& host) {
  // A package that does not reach its end record is not installed: nothing of it is
  // moved into place, and the patch is not recorded, so the next run receives it again.
  if (outcome == Outcome::Malformed) host.ShowFailure(Failure{"unpack error", shown, false});
  std::string obstacle;
  if (outcome == Outcome::Complete && FindObstacle(plan, obstacle)) {
    TraceHook("%s is in the way of the package", obstacle.c_str());
    ShowWriteFailure(obstacle.c_str(), host);
    outcome = Outcome::Failed;
  }
  bool installed = outcome == Outcome::Complete && FlushStaged(plan, host) && RecordMover(plan, host).Move();
  port::RemoveTree(kStagingTree);
  port::RemoveFolder(kStagingFolder);  // left only when it holds something else
  if (!installed) return false;
  host.RecordPatch();
  return true;
}

bool UnpackPackage(const char* path, Host& host) { return UnpackPackage(path, path, host); }

bool UnpackPackage(const char* path, const char* shown, Host& host) {
  FILE* file = port::OpenFile(path, "rb");
  if (file == nullptr) {
    host.ShowFailure(Failure{Translate("파일 열기 실패"), shown, false});
    return false;
  }
  std::vector<PlannedRecord> plan;
  Outcome outcome;
  {
    PackageReader reader(file, host);
    outcome = StageFrom(reader, host, path, plan);
  }
  return PlaceStaged(outcome, plan, shown, host);
}

}  // namespace install
