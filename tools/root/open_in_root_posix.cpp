// OpenInRoot: one component at a time below the root, none of them followed if it is a
// symbolic link, the file itself opened non-blocking and checked with fstat.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "root/catalogue.h"

namespace patchroot {

int OpenInRoot(const std::filesystem::path& root, const std::filesystem::path& relative, std::string& error) {
  // The root itself may be a link an operator made (/srv/patches -> /data/patches).
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    error = std::strerror(errno);
    return -1;
  }
  std::vector<std::string> parts;
  for (const auto& part : relative) parts.push_back(part.string());
  if (parts.empty()) {
    ::close(dir);
    error = "no file named";
    return -1;
  }
  // For "2/sub/a.bin" this opens 2, then sub inside it, and closes each folder once the next is
  // tried. Going by descriptor, a folder swapped for a link during the descent is not followed.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved at once, since close may overwrite errno.
    const int why = errno;
    ::close(dir);
    if (next < 0) {
      // A link opened with O_DIRECTORY and O_NOFOLLOW can show as ENOTDIR as well as ELOOP, so
      // both get the same text.
      error = why == ELOOP || why == ENOTDIR ? "folder " + parts[i] + " is not a folder (a symbolic link?)"
                                             : std::strerror(why);
      return -1;
    }
    dir = next;
  }
  // O_NONBLOCK lets the open of a FIFO without a writer return at once; the fstat below then
  // refuses it.
  int fd = ::openat(dir, parts.back().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  const int why = errno;
  ::close(dir);
  if (fd < 0) {
    error = why == ELOOP ? "a symbolic link" : std::strerror(why);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "not a regular file";
    ::close(fd);
    return -1;
  }
  return fd;
}

bool StampOf(int fd, FileStamp& stamp) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  stamp.device = static_cast<uint64_t>(st.st_dev);
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  // Seconds and nanoseconds in one number: 2 s and 5 ns give 2000000005.
  stamp.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.size = static_cast<uintmax_t>(st.st_size);
  return true;
}

std::optional<FileStamp> StampInRoot(const std::filesystem::path& root, const std::filesystem::path& relative,
                                     std::string& error) {
  int fd = OpenInRoot(root, relative, error);
  if (fd < 0) return std::nullopt;
  FileStamp stamp;
  const bool known = StampOf(fd, stamp);
  if (!known) error = std::strerror(errno);
  ::close(fd);
  if (!known) return std::nullopt;
  return stamp;
}

bool ReadInRoot(const std::filesystem::path& root, const std::filesystem::path& relative, size_t most,
                std::string& text, uintmax_t& size, std::string& error) {
  int fd = OpenInRoot(root, relative, error);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  // The size of the whole file, even when text is cut: with most 11 and a file of 100 bytes, text
  // gets 11 bytes and size is 100.
  size = ok ? static_cast<uintmax_t>(st.st_size) : 0;
  text.clear();
  char buffer[4096];
  while (ok && text.size() < most) {
    ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, most - text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    // Zero bytes mean the end of the file and are no error, so text can be shorter than size if
    // the file shrank after the fstat.
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  if (!ok) error = std::strerror(errno);
  ::close(fd);
  return ok;
}

}  // namespace patchroot
