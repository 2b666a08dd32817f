// StreamedInstall: the hash and the inflate-and-stage of the file being received, on a
// thread of its own, fed with copies of the bytes the patch thread writes.
#include "install/package_stream.h"

#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include <zlib.h>

#include "install/staging.h"
#include "port/disk_space.h"
#include "port/files.h"
#include "ui/trace.h"

namespace install {

// The installer's host as seen from the thread: allocations go to the real host (they
// may fail as they would there), status texts are kept for the patch thread to show.
class StreamedInstall::Recorder final : public Host {
 public:
  Recorder(Host& host, std::string& last) : host_(host), last_(last) {}
  void SetStatus(const char* text) override { last_ = text; }
  // Nothing is told from this thread: a package that does not stage whole here is
  // installed again from the received file, on the patch thread, which tells its failure.
  void ShowFailure(const Failure&) override {}
  void RecordPatch() override {}
  unsigned char* Allocate(size_t size) override { return host_.Allocate(size); }
  // Only the last text is shown, by the patch thread.
  uint32_t StatusIntervalMs() const override { return UINT32_MAX; }

 private:
  Host& host_;
  std::string& last_;
};

// The package's bytes, inflated: first from the part of the received file on disk, then
// from the blocks fed. Failed when the gzip stream is broken, cut short, or of a shape
// this reader leaves to zlib's file reader (no gzip signature, several members).
class StreamedInstall::Inflater final : public ByteSource {
 public:
  Inflater(StreamedInstall& owner, const std::string& file, int64_t diskPart) : owner_(owner) {
    ready_ = inflateInit2(&z_, 15 + 16) == Z_OK;  // a gzip wrapper only
    if (diskPart > 0) {
      disk_ = port::OpenFile(file.c_str(), "rb");
      diskLeft_ = disk_ != nullptr ? diskPart : 0;
      if (disk_ == nullptr) failed_ = true;
    }
  }
  ~Inflater() override {
    if (disk_ != nullptr) std::fclose(disk_);
    if (ready_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool RoomToStage(uint64_t size) override { return owner_.RoomToStage(size); }

  size_t Pull(unsigned char* into, size_t size) override {
    if (!ready_ || failed_ || ended_) return 0;
    z_.next_out = into;
    z_.avail_out = static_cast<uInt>(size);
    for (;;) {
      if (z_.avail_in == 0 && !NextInput()) {
        // Cut short: the trailer never came.
        failed_ = true;
        return size - z_.avail_out;
      }
      int result = inflate(&z_, Z_NO_FLUSH);
      size_t produced = size - z_.avail_out;
      if (result == Z_STREAM_END) {
        ended_ = true;
        return produced;
      }
      if (result != Z_OK && result != Z_BUF_ERROR) {
        failed_ = true;
        return produced;
      }
      if (produced > 0) return produced;
    }
  }

  // After the end record: the rest of the stream is inflated (its trailer checks the
  // whole), and nothing may follow it. True when the stream ended whole.
  bool EndsWhole() {
    unsigned char scratch[16384];
    while (Pull(scratch, sizeof scratch) > 0) {
    }
    if (!ended_ || failed_) return false;
    if (z_.avail_in > 0) return false;
    return !NextInput();
  }

  // Takes what is still fed, hashing it, without inflating.
  void Drain() {
    while (NextInput()) {
    }
  }

 private:
  bool NextInput() {
    if (diskLeft_ > 0) {
      size_t want =
          diskLeft_ < static_cast<int64_t>(sizeof diskBuffer_) ? static_cast<size_t>(diskLeft_) : sizeof diskBuffer_;
      size_t got = std::fread(diskBuffer_, 1, want, disk_);
      if (got != want) {
        failed_ = true;
        diskLeft_ = 0;
        return false;
      }
      diskLeft_ -= static_cast<int64_t>(got);
      z_.next_in = diskBuffer_;
      z_.avail_in = static_cast<uInt>(got);
      return true;
    }
    if (!owner_.Take(block_)) return false;
    z_.next_in = block_.data();
    z_.avail_in = static_cast<uInt>(block_.size());
    return true;
  }

  StreamedInstall& owner_;
  z_stream z_{};
  bool ready_ = false;
  bool failed_ = false;
  bool ended_ = false;
  FILE* disk_ = nullptr;
  int64_t diskLeft_ = 0;
  unsigned char diskBuffer_[65536];
  std::vector<unsigned char> block_;  // the fed block being inflated
};

bool StreamedInstall::Start(const std::string& staged, int64_t diskPart, int64_t announced, port::Sha256* hash,
                            bool unpack, Host& host) {
  Cancel();
  file_ = staged;
  diskPart_ = diskPart;
  announced_ = announced;
  written_ = diskPart;
  stageBudget_ = 0;
  hashing_ = hash != nullptr;
  if (hashing_) hash_ = std::move(*hash);
  unpack_ = unpack;
  host_ = &host;
  plan_.clear();
  lastStatus_.clear();
  staged_ = false;
  queue_.clear();
  spare_.clear();
  queued_ = 0;
  ended_ = false;
  cancelled_ = false;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    TraceHook("no thread to stream %s: installed after its download", staged.c_str());
    if (hashing_) *hash = std::move(hash_);
    return false;
  }
  return true;
}

void StreamedInstall::Feed(const void* bytes, size_t size) {
  if (!Active() || size == 0) return;
  const unsigned char* from = static_cast<const unsigned char*>(bytes);
  Feed(std::vector<unsigned char>(from, from + size));
}

void StreamedInstall::Feed(std::vector<unsigned char>&& block) {
  const size_t size = block.size();
  if (!Active() || size == 0) return;
  std::unique_lock<std::mutex> guard(lock_);
  taken_.wait(guard, [this] { return queued_ < kMaxQueuedBytes || cancelled_; });
  if (cancelled_) return;
  queued_ += size;
  written_ += static_cast<int64_t>(size);
  queue_.push_back(std::move(block));
  fed_.notify_one();
}

std::vector<unsigned char> StreamedInstall::SpareBlock(size_t capacity) {
  std::vector<unsigned char> block;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!spare_.empty()) {
      block = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  block.clear();
  block.reserve(capacity);
  return block;
}

bool StreamedInstall::Take(std::vector<unsigned char>& block) {
  {
    std::unique_lock<std::mutex> guard(lock_);
    fed_.wait(guard, [this] { return !queue_.empty() || ended_ || cancelled_; });
    if (cancelled_ || queue_.empty()) return false;
    // The block taken before is done with: kept for the feeder's next turn (a few at most;
    // the queue holds the rest of the bound).
    constexpr size_t kSpareBlocks = 2;
    if (block.capacity() > 0 && spare_.size() < kSpareBlocks) spare_.push_back(std::move(block));
    block = std::move(queue_.front());
    queue_.pop_front();
    queued_ -= block.size();
    taken_.notify_one();
  }
  if (hashing_) hash_.Update(block.data(), block.size());
  return true;
}

bool StreamedInstall::RoomToStage(uint64_t size) {
  // A small record takes a whole block of the file system.
  constexpr uint64_t kBlock = 4096;
  constexpr uint64_t kMargin = 1 << 20;
  const uint64_t takes = (size + kBlock - 1) / kBlock * kBlock + kBlock;
  if (takes <= stageBudget_) {
    stageBudget_ -= takes;
    return true;
  }
  uint64_t free = 0;
  if (!port::QueryFreeSpace(port::NativePath(kStagingFolder).c_str(), free)) {
    stageBudget_ = UINT64_MAX;  // cannot be told: a failed write falls back as well
    return true;
  }
  int64_t written = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    written = written_;
  }
  const uint64_t rest = announced_ > written ? static_cast<uint64_t>(announced_ - written) : 0;
  if (free < rest + kMargin + takes) return false;
  // Half of what is left: the download's writes and the file system's own bookkeeping
  // go on meanwhile.
  stageBudget_ = (free - rest - kMargin - takes) / 2;
  return true;
}

void StreamedInstall::Run() {
  if (!unpack_) {
    std::vector<unsigned char> block;
    while (Take(block)) {
    }
    return;
  }
  Recorder recorder(*host_, lastStatus_);
  Inflater inflater(*this, file_, diskPart_);
  Outcome outcome = StageRecords(inflater, recorder, file_.c_str(), plan_);
  staged_ = outcome == Outcome::Complete && inflater.EndsWhole();
  if (!staged_) {
    TraceHook("%s did not stage while received: installed from the file", file_.c_str());
    // What was staged would only take the room the rest of the download needs.
    port::RemoveTree(kStagingTree);
  }
  inflater.Drain();
}

void StreamedInstall::Finish(port::Sha256& hash) {
  if (!Active()) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ended_ = true;
    fed_.notify_one();
  }
  thread_.join();
  if (hashing_) hash = std::move(hash_);
  hashing_ = false;
}

bool StreamedInstall::Place(const char* shown, Host& host) {
  staged_ = false;
  unpack_ = false;  // PlaceStaged removes the staging tree on every way out
  if (!lastStatus_.empty()) host.SetStatus(lastStatus_.c_str());
  std::vector<PlannedRecord> plan = std::move(plan_);
  plan_.clear();
  return PlaceStaged(Outcome::Complete, plan, shown, host);
}

void StreamedInstall::Cancel() {
  if (Active()) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      cancelled_ = true;
      fed_.notify_one();
      taken_.notify_one();
    }
    thread_.join();
    hashing_ = false;
  }
  if (unpack_ || staged_) {
    port::RemoveTree(kStagingTree);
    unpack_ = false;
    staged_ = false;
  }
  plan_.clear();
}

}  // namespace install
