// A fixed-capacity first-in-first-out byte queue with a lock of its own, shared by one
// appending and one consuming thread. Writes, peeks and skips are all-or-nothing.
//
// Full and empty: both leave the read and write positions equal, so the ring keeps one
// more bit, full_, set by a write that leaves no free byte and cleared by anything that
// takes bytes out (Read, Skip) or empties the ring (Reset, Allocate).
//
// Thread safety: Capacity, Used, Free, Write, Read, Peek and Skip take the ring's
// recursive lock for their whole run. Allocate and Reset take no lock: call them only
// while no other thread uses the ring.
#pragma once

#include <cstdint>
#include <mutex>

class RingBuffer {
 public:
  RingBuffer() = default;
  ~RingBuffer();
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Frees the old storage and obtains new storage of capacity bytes; the ring is empty.
  // When the storage cannot be obtained (or capacity is 0 or less) the ring has
  // capacity 0 and refuses every write.
  void Allocate(int capacity);

  // Empties the ring; storage and capacity stay.
  void Reset();

  int Capacity();
  int Used();
  int Free();

  // Appends len bytes if they all fit; otherwise writes nothing. len <= 0 does nothing.
  void Write(int len, const void* bytes);

  // Copies out and removes the next len bytes; returns the count taken (len, or 0 when
  // len <= 0). Asked for more than is stored, it takes only what is stored.
  int Read(int len, void* buffer);

  // Copies out the next len bytes without removing them; false (nothing copied) when
  // len < 1 or len > Used().
  bool Peek(int len, void* buffer);

  // Removes the next len bytes; nothing when len <= 0 or len > Used().
  void Skip(int len);

  // The next stored bytes where they lie, without copying: at points to them, and the
  // count returned (at most max) ends where the storage or the stored bytes end. The
  // consuming thread's alone: the bytes stay where they are until it takes them out
  // (Skip, Read); the appending thread writes only to free room.
  int PeekInPlace(int max, const uint8_t*& at);

 private:
  int UsedLocked() const;
  // Copies len bytes from the read position (going on at index 0) and/or moves it.
  void Take(int len, uint8_t* out, bool consume);

  uint8_t* storage_ = nullptr;
  int capacity_ = 0;
  int readPos_ = 0;
  int writePos_ = 0;
  bool full_ = false;
  std::recursive_mutex lock_;
};
