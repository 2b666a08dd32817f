// The operating system's side of reading a source tree and writing a patch root: files
// opened without blocking and refused unless regular, the spelling of a patch root's
// names on disk, and one publish at a time in a root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace pack {

// A regular file opened for reading. A FIFO, a device or a socket is refused without
// waiting for a writer; so is a symbolic link unless followLink.
class SourceFile {
 public:
  SourceFile() = default;
  ~SourceFile();
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  // False with why set when path is not a regular file or cannot be opened.
  bool Open(const std::filesystem::path& path, bool followLink, std::string& why);
  uint64_t Size() const { return size_; }
  // Up to size bytes; 0 at the end, -1 on an error.
  long long Read(void* into, size_t size);

 private:
  intptr_t handle_ = -1;
  uint64_t size_ = 0;
};

// The name of a file or folder of a patch root on disk for its code page 949 name: the
// server sends the names it finds as they are.
std::filesystem::path RootName(const std::string& cp949);

// Held while a publish changes a root; a second publish of the same root is refused
// instead of racing for the same patch number.
class RootLock {
 public:
  RootLock() = default;
  ~RootLock();
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;

  bool Acquire(const std::filesystem::path& root, std::string& why);

 private:
  intptr_t handle_ = -1;
};

// Windows' lock file in a patch root, there while a publish runs (POSIX locks the folder).
inline constexpr const char* kLockFileName = ".kespack-publish.lock";

}  // namespace pack
