// The patch-root reads of the Windows build (kespack.exe; the server is Linux only): each
// component below the root is looked at without following it, and only a regular file
// at the end is opened.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "root/catalogue.h"

namespace patchroot {

namespace {

// root/relative when no component below root is a link and the last is a regular file.
bool PlainFileBelow(const std::filesystem::path& root, const std::filesystem::path& relative,
                    std::filesystem::path& path, std::string& error) {
  path = root;
  std::error_code ec;
  for (const std::filesystem::path& part : relative) {
    path /= part;
    std::filesystem::file_status st = std::filesystem::symlink_status(path, ec);
    if (ec) {
      error = ec.message();
      return false;
    }
    if (std::filesystem::is_symlink(st)) {
      error = "a symbolic link";
      return false;
    }
  }
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) {
    error = "not a regular file";
    return false;
  }
  return true;
}

}  // namespace

int OpenInRoot(const std::filesystem::path& root, const std::filesystem::path& relative, std::string& error) {
  std::filesystem::path path;
  if (!PlainFileBelow(root, relative, path, error)) return -1;
  int fd = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) error = std::strerror(errno);
  return fd;
}

bool StampOf(int fd, FileStamp& stamp) {
  struct _stat64 st {};
  if (::_fstat64(fd, &st) != 0) return false;
  // No inode here: the time and the size tell a replaced file.
  stamp.modified = static_cast<int64_t>(st.st_mtime) * 1000000000;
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
  ::_close(fd);
  if (!known) return std::nullopt;
  return stamp;
}

bool ReadInRoot(const std::filesystem::path& root, const std::filesystem::path& relative, size_t most,
                std::string& text, uintmax_t& size, std::string& error) {
  int fd = OpenInRoot(root, relative, error);
  if (fd < 0) return false;
  struct _stat64 st {};
  bool ok = ::_fstat64(fd, &st) == 0;
  size = ok ? static_cast<uintmax_t>(st.st_size) : 0;
  text.clear();
  char buffer[4096];
  while (ok && text.size() < most) {
    int got = ::_read(fd, buffer, static_cast<unsigned>(std::min(sizeof buffer, most - text.size())));
    if (got < 0) ok = false;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  if (!ok) error = std::strerror(errno);
  ::_close(fd);
  return ok;
}

}  // namespace patchroot
