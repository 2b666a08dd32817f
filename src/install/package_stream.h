// The file being received, taken apart beside its download on a thread of its own: its
// running SHA-256 (with a publisher key) and, for a package, the inflation of the .kgz
// and the staging of its records, so at the end of the file what is left is the check of
// the hash and the moves into place. The received bytes still go to the file on disk
// first (a resume needs them); this thread only reads copies of them, at most
// kMaxQueuedBytes at a time: a slower disk holds the download back, never the memory.
//
// Only the success is streamed: a package that does not inflate or stage whole here (a
// malformed one, a full disk, a gzip stream of another shape than kespack writes) is
// installed again from the received file by InstallFile, which shows the boxes the
// player knows. Nothing reaches the game folder from this thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "install/installer.h"
#include "install/package_records.h"
#include "port/signature.h"

namespace install {

class StreamedInstall {
 public:
  static constexpr size_t kMaxQueuedBytes = 8 << 20;

  StreamedInstall() = default;
  ~StreamedInstall() { Cancel(); }
  StreamedInstall(const StreamedInstall&) = delete;
  StreamedInstall& operator=(const StreamedInstall&) = delete;

  // Starts the thread for the file received under staged, whose first diskPart bytes are
  // on disk already (a resumed file: read from there first, for the inflation only; hash
  // has taken them). hash: the file's running hash, moved in (null: none). unpack: the
  // file is a package, staged while it arrives. False when no thread could be started:
  // then nothing was moved and the caller goes on without one.
  // announced: the file's size, so the staging leaves room for the rest of the download.
  bool Start(const std::string& staged, int64_t diskPart, int64_t announced, port::Sha256* hash, bool unpack,
             Host& host);
  bool Active() const { return thread_.joinable(); }

  // The next bytes of the file; waits while kMaxQueuedBytes are queued. A block is handed
  // over as it is (one wake of the thread for it: under Wine a trip through Wine's server
  // for both threads); bytes are copied into one.
  void Feed(std::vector<unsigned char>&& block);
  void Feed(const void* bytes, size_t size);

  // An empty block with room for capacity bytes to fill and Feed: one the thread is done
  // with when there is one, so a download allocates a few blocks, not one a turn.
  std::vector<unsigned char> SpareBlock(size_t capacity);

  // The end of the file: waits until the thread has taken everything fed; the hash comes
  // back into hash (when one was moved in).
  void Finish(port::Sha256& hash);

  // After Finish: the package's records are staged whole (its end record read, its gzip
  // stream whole and ended) and wait in the staging tree for Place.
  bool Staged() const { return staged_; }

  // Shows the status texts of the unpack (the last record's) and moves the staged records
  // into place as UnpackPackage does; true when installed.
  bool Place(const char* shown, Host& host);

  // Stops the thread (if any) and removes what it staged.
  void Cancel();

 private:
  class Inflater;
  class Recorder;
  void Run();
  // The next block fed (hashed as it is taken); false at the end of the file.
  bool Take(std::vector<unsigned char>& block);
  // Whether size more bytes may be staged: the file system keeps room for the rest of the
  // download and a margin, asked again only once the last answer's room is used up.
  bool RoomToStage(uint64_t size);

  std::thread thread_;
  std::mutex lock_;
  std::condition_variable fed_;    // a block was queued, or the end came
  std::condition_variable taken_;  // room was made in the queue
  std::deque<std::vector<unsigned char>> queue_;
  std::vector<std::vector<unsigned char>> spare_;  // blocks taken whole, for SpareBlock
  size_t queued_ = 0;
  bool ended_ = false;  // Finish: nothing more is fed
  bool cancelled_ = false;

  // The thread's own until it is joined.
  std::string file_;
  int64_t diskPart_ = 0;
  int64_t announced_ = 0;
  int64_t written_ = 0;       // bytes of the file on disk: the part resumed, then every block fed
  uint64_t stageBudget_ = 0;  // bytes that may still be staged before free space is asked again
  bool hashing_ = false;
  port::Sha256 hash_;
  bool unpack_ = false;
  Host* host_ = nullptr;
  std::vector<PlannedRecord> plan_;
  std::string lastStatus_;  // the last status text of the unpack
  bool staged_ = false;
};

}  // namespace install
