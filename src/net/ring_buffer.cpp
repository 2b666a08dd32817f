/*
 * Keeps bytes in a circular array, appended at writePos_ and taken from readPos_, with a copy
 * split in two where it runs past the end of the storage. Write checks the room and copies by
 * itself. Read, Peek and Skip settle the length against UsedLocked under the lock, then share
 * Take, which checks nothing.
 */
#include "net/ring_buffer.h"

#include <cstring>
#include <new>

RingBuffer::~RingBuffer() { delete[] storage_; }

void RingBuffer::Allocate(int capacity) {
  delete[] storage_;
  storage_ = nullptr;
  capacity_ = 0;
  readPos_ = writePos_ = 0;
  full_ = false;
  if (capacity <= 0) return;
  storage_ = new (std::nothrow) uint8_t[static_cast<size_t>(capacity)];
  if (storage_ != nullptr) capacity_ = capacity;
}

void RingBuffer::Reset() {
  readPos_ = writePos_ = 0;
  full_ = false;
}

int RingBuffer::Capacity() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return capacity_;
}

int RingBuffer::UsedLocked() const {
  if (full_) return capacity_;
  if (writePos_ >= readPos_) return writePos_ - readPos_;
  return capacity_ - readPos_ + writePos_;
}

int RingBuffer::Used() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return UsedLocked();
}

int RingBuffer::Free() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Both calls lock again, which only a recursive mutex allows; the outer guard keeps the two
  // figures from the same moment.
  return Capacity() - Used();
}

void RingBuffer::Write(int len, const void* bytes) {
  if (len <= 0) return;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  int used = UsedLocked();
  // Subtracting avoids the overflow that used + len could meet. With capacity 0 this also returns
  // before the null storage_ is touched.
  if (len > capacity_ - used) return;
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  if (writePos_ < readPos_) {
    std::memcpy(storage_ + writePos_, in, static_cast<size_t>(len));
    writePos_ += len;
  } else {
    // With capacity 8, readPos_ 4, writePos_ 6 and len 5, tail is 2: two bytes go to 6 and 7,
    // three to 0 to 2, and writePos_ becomes 3.
    int tail = capacity_ - writePos_;
    if (tail >= len) {
      std::memcpy(storage_ + writePos_, in, static_cast<size_t>(len));
      writePos_ += len;
    } else {
      if (tail > 0) std::memcpy(storage_ + writePos_, in, static_cast<size_t>(tail));
      std::memcpy(storage_, in + tail, static_cast<size_t>(len - tail));
      writePos_ = len - tail;
    }
  }
  full_ = used + len == capacity_;
}

// Needs the lock held and len from 1 to UsedLocked(), so equal positions here mean a full ring,
// not an empty one.
void RingBuffer::Take(int len, uint8_t* out, bool consume) {
  int pos = readPos_;
  if (writePos_ > pos) {
    if (out != nullptr) std::memcpy(out, storage_ + pos, static_cast<size_t>(len));
    pos += len;
  } else {
    int tail = capacity_ - pos;
    // A len equal to tail goes to the other branch, which brings pos back to 0.
    if (len < tail) {
      if (out != nullptr) std::memcpy(out, storage_ + pos, static_cast<size_t>(len));
      pos += len;
    } else {
      if (out != nullptr) {
        if (tail > 0) std::memcpy(out, storage_ + pos, static_cast<size_t>(tail));
        std::memcpy(out + tail, storage_, static_cast<size_t>(len - tail));
      }
      pos = len - tail;
    }
  }
  if (consume) {
    readPos_ = pos;
    full_ = false;
  }
}

int RingBuffer::Read(int len, void* buffer) {
  if (len <= 0) return 0;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  int used = UsedLocked();
  if (len > used) len = used;
  if (len == 0) return 0;
  Take(len, static_cast<uint8_t*>(buffer), true);
  return len;
}

bool RingBuffer::Peek(int len, void* buffer) {
  if (len < 1) return false;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (len > UsedLocked()) return false;
  Take(len, static_cast<uint8_t*>(buffer), false);
  return true;
}

int RingBuffer::PeekInPlace(int max, const uint8_t*& at) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  at = storage_ + readPos_;
  const int used = UsedLocked();
  // Wrapped bytes take two calls: with capacity 8, readPos_ 6 and 5 stored, the first gives at
  // most 2, and after Skip(2) the next up to 3.
  const int toEnd = capacity_ - readPos_;
  int n = max < used ? max : used;
  if (n > toEnd) n = toEnd;
  return n > 0 ? n : 0;
}

void RingBuffer::Skip(int len) {
  if (len <= 0) return;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (len > UsedLocked()) return;
  Take(len, nullptr, true);
}
