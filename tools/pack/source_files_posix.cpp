// POSIX: open(2) with O_NONBLOCK, so a FIFO never waits for a writer, and O_NOFOLLOW;
// flock(2) for the root lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "source_files.h"

namespace pack {

namespace {

const char* Kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

}  // namespace

SourceFile::~SourceFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool SourceFile::Open(const std::filesystem::path& path, bool followLink, std::string& why) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (followLink ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    why = errno == ELOOP ? "a symbolic link" : std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = Kind(st.st_mode);
    ::close(fd);
    return false;
  }
  // Regular files never block; reads go on as usual.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  handle_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

long long SourceFile::Read(void* into, size_t size) {
  for (;;) {
    ssize_t got = ::read(static_cast<int>(handle_), into, size);
    if (got < 0 && errno == EINTR) continue;
    return static_cast<long long>(got);
  }
}

std::filesystem::path RootName(const std::string& cp949) { return std::filesystem::path(cp949); }

RootLock::~RootLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool RootLock::Acquire(const std::filesystem::path& root, std::string& why) {
  // The root folder itself is locked: nothing is left in it afterwards.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    why = std::string("cannot be locked: ") + std::strerror(errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    why = errno == EWOULDBLOCK ? "another kespack publish is changing it" : std::strerror(errno);
    ::close(fd);
    return false;
  }
  handle_ = fd;
  return true;
}

}  // namespace pack
