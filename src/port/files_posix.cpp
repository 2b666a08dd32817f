// POSIX spelling of received names (slashes, the locale's character set) and the file
// calls on them, which walk a relative name folder by folder without following a link.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "port/files.h"

namespace port {

namespace {

// iconv_open's failure value, (iconv_t)-1 by its contract: kept as the "none open" state.
const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);  // NOLINT(performance-no-int-to-ptr): see above

bool IsAscii(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Character sets whose names need no conversion: ASCII (nothing can be converted to it,
// so the bytes stay as they always have) and code page 949 itself.
bool KeepsBytes(const std::string& charset) {
  return charset == "ANSI_X3.4-1968" || charset == "ASCII" || charset == "US-ASCII" || charset == "CP949" ||
         charset == "UHC";
}

// Converts names from code page 949 to the target character set with one iconv
// descriptor, opened again only when the target changes (the locale, a test): the
// client opens its file once per received chunk.
class NameConverter {
 public:
  ~NameConverter() {
    if (cd_ != kNoConverter) iconv_close(cd_);
  }

  void Force(const char* charset) {
    std::lock_guard<std::mutex> guard(lock_);
    forced_ = charset != nullptr ? charset : "";
  }

  // False when the name does not convert.
  bool Convert(const std::string& name, std::string& out) {
    if (IsAscii(name)) {
      out = name;
      return true;
    }
    std::lock_guard<std::mutex> guard(lock_);
    std::string target = !forced_.empty() ? forced_ : std::string(nl_langinfo(CODESET));
    if (KeepsBytes(target)) {
      out = name;
      return true;
    }
    if (target != target_ || cd_ == kNoConverter) {
      if (cd_ != kNoConverter) iconv_close(cd_);
      cd_ = iconv_open(target.c_str(), "CP949");
      target_ = target;
    }
    if (cd_ == kNoConverter) return false;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    // Four bytes per input byte hold any character set's form of a name.
    out.assign(name.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(name.data());
    size_t inLeft = name.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    // Invalid code page 949, a character the target lacks, a lead byte at the end.
    if (iconv(cd_, &in, &inLeft, &dst, &dstLeft) == static_cast<size_t>(-1) ||
        iconv(cd_, nullptr, nullptr, &dst, &dstLeft) == static_cast<size_t>(-1)) {
      return false;
    }
    out.resize(out.size() - dstLeft);
    return out.find('\0') == std::string::npos;
  }

 private:
  std::mutex lock_;
  std::string forced_;
  std::string target_;
  iconv_t cd_ = kNoConverter;
};

NameConverter& Converter() {
  static NameConverter converter;
  return converter;
}

std::string SlashedName(const char* name) {
  std::string path(name);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

// The folder that holds the last component of a native path, opened without following a
// link at any folder of a relative name (each one is opened below the one before, so a
// link swapped in meanwhile is found as well). Empty components are skipped.
class Parent {
 public:
  explicit Parent(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;  // "a/b/" is the folder b of a
    size_t slash = path.rfind('/', end - 1);
    if (end == 0 || slash == std::string::npos) {
      leaf_ = path.substr(0, end);
      return;
    }
    leaf_ = path.substr(slash + 1, end - slash - 1);
    if (path[0] == '/') {
      // An absolute name: its folders are the caller's.
      fd_ = ::open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
      if (fd_ < 0) ok_ = false;
      return;
    }
    size_t start = 0;
    while (start < slash) {
      size_t next = path.find('/', start);
      if (next > slash) next = slash;
      if (next > start) {
        std::string folder = path.substr(start, next - start);
        int fd = ::openat(Fd(), folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0) {
          // O_PATH with O_NOFOLLOW reports a link as "not a folder"; say what it is.
          if (errno == ENOTDIR) {
            struct stat st {};
            if (fstatat(Fd(), folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
          }
          ok_ = false;
          return;
        }
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
      }
      start = next + 1;
    }
  }
  ~Parent() {
    if (fd_ >= 0) {
      int saved = errno;
      ::close(fd_);
      errno = saved;
    }
  }
  Parent(const Parent&) = delete;
  Parent& operator=(const Parent&) = delete;

  // False when a folder could not be opened (errno tells why) or there is no last
  // component (a name that did not convert, "/").
  bool Ok() const {
    if (ok_ && leaf_.empty()) errno = ENOENT;
    return ok_ && !leaf_.empty();
  }
  int Fd() const { return fd_ >= 0 ? fd_ : AT_FDCWD; }
  const char* Leaf() const { return leaf_.c_str(); }

 private:
  int fd_ = -1;
  bool ok_ = true;
  std::string leaf_;
};

// The open(2) flags and the fdopen mode of an fopen mode; false for a mode fopen refuses.
bool OpenFlags(const char* mode, int& flags, const char*& streamMode) {
  bool update = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r':
      flags = update ? O_RDWR : O_RDONLY;
      streamMode = update ? "r+" : "r";
      break;
    case 'w':
      flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      streamMode = update ? "w+" : "w";
      break;
    case 'a':
      flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      streamMode = update ? "a+" : "a";
      break;
    default:
      errno = EINVAL;
      return false;
  }
  if (std::strchr(mode, 'x') != nullptr) flags |= O_EXCL;
  return true;
}

bool ChangesDisk(const char* mode) { return mode[0] != 'r' || std::strchr(mode, '+') != nullptr; }

// Removes the entry leaf of the folder dirFd and everything below it, never following
// a link: a link is an entry like a file.
bool RemoveEntry(int dirFd, const char* leaf) {
  struct stat st {};
  if (fstatat(dirFd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlinkat(dirFd, leaf, 0) == 0 || errno == ENOENT;
  int fd = ::openat(dirFd, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  std::vector<std::string> children;
  while (dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) children.emplace_back(e->d_name);
  }
  for (const std::string& child : children) ok = RemoveEntry(dirfd(dir), child.c_str()) && ok;
  closedir(dir);
  return unlinkat(dirFd, leaf, AT_REMOVEDIR) == 0 && ok;
}

}  // namespace

FaultHookFunction FaultHook = nullptr;

std::string NativePath(const char* name) {
  std::string native;
  if (!Converter().Convert(SlashedName(name), native)) return std::string();
  return native;
}

bool HasNativeName(const char* name) {
  std::string native;
  return Converter().Convert(SlashedName(name), native);
}

void UseNameCharset(const char* charset) { Converter().Force(charset); }

FILE* OpenFile(const char* name, const char* mode) {
  int flags = 0;
  const char* streamMode = nullptr;
  if (!OpenFlags(mode, flags, streamMode)) return nullptr;
  if (ChangesDisk(mode)) FaultPoint();
  Parent parent(NativePath(name));
  if (!parent.Ok()) return nullptr;
  // Not blocking while it opens, so a pipe of that name cannot hold the client; it is
  // refused below with everything else that is not a regular file.
  int fd = ::openat(parent.Fd(), parent.Leaf(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return nullptr;
  struct stat st {};
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!regular || fcntl(fd, F_SETFL, flags & O_APPEND) != 0) {
    int error = regular ? errno : (S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    ::close(fd);
    errno = error;
    return nullptr;
  }
  FILE* file = fdopen(fd, streamMode);
  if (file == nullptr) {
    int error = errno;
    ::close(fd);
    errno = error;
  }
  return file;
}

bool MakeFolder(const char* name) {
  FaultPoint();
  Parent parent(NativePath(name));
  return parent.Ok() && mkdirat(parent.Fd(), parent.Leaf(), 0777) == 0;
}

// unlinkat without AT_REMOVEDIR, not remove(3): a folder of the same name must stay, as it
// does on Windows.
bool RemoveFile(const char* name) {
  FaultPoint();
  Parent parent(NativePath(name));
  return parent.Ok() && unlinkat(parent.Fd(), parent.Leaf(), 0) == 0;
}

Kind KindOf(const char* name) {
  Parent parent(NativePath(name));
  struct stat st {};
  if (!parent.Ok() || fstatat(parent.Fd(), parent.Leaf(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::None;
  if (S_ISREG(st.st_mode)) return Kind::File;
  if (S_ISDIR(st.st_mode)) return Kind::Folder;
  return Kind::Other;
}

bool RemoveFolder(const char* name) {
  FaultPoint();
  Parent parent(NativePath(name));
  if (!parent.Ok()) return false;
  struct stat st {};
  // AT_REMOVEDIR would also take a link's target folder name as "not a folder"; ask first
  // so a link is never mistaken for an empty folder.
  if (fstatat(parent.Fd(), parent.Leaf(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return false;
  return unlinkat(parent.Fd(), parent.Leaf(), AT_REMOVEDIR) == 0;
}

bool RemoveTree(const char* name) {
  FaultPoint();
  Parent parent(NativePath(name));
  if (!parent.Ok()) return errno == ENOENT;
  return RemoveEntry(parent.Fd(), parent.Leaf());
}

bool RenameFile(const char* from, const char* to, bool writeThrough) {
  FaultPoint();
  Parent source(NativePath(from));
  Parent target(NativePath(to));
  if (!source.Ok() || !target.Ok()) return false;
  struct stat st {};
  if (fstatat(source.Fd(), source.Leaf(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  struct stat old {};
  if (fstatat(target.Fd(), target.Leaf(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(old.st_mode)) return false;
    // The new file keeps what the player's file could do (a game started by its mode).
    if (S_ISREG(old.st_mode)) fchmodat(source.Fd(), source.Leaf(), old.st_mode & 07777, 0);
  }
  if (renameat(source.Fd(), source.Leaf(), target.Fd(), target.Leaf()) != 0) return false;
  if (!writeThrough) return true;
  // The folder's own entry list is what the rename changed.
  int folder = ::openat(target.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool flushed = folder >= 0 && fsync(folder) == 0;
  if (folder >= 0) ::close(folder);
  return flushed;
}

bool FlushFile(FILE* f) { return std::fflush(f) == 0 && fsync(fileno(f)) == 0; }

bool FlushesStagedFiles() { return false; }

size_t ConcurrentRenames() { return 1; }

bool FlushWritten(const std::vector<std::string>&, std::string& failed) {
  FaultPoint();
  failed.clear();
  // One syncfs costs about what a single fsync does, where an fsync of each of thousands
  // of files costs milliseconds apiece.
  int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here < 0) return false;
  bool ok = syncfs(here) == 0;
  ::close(here);
  return ok;
}

}  // namespace port
