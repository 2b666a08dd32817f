// Windows takes received names as they are (ANSI code page) and refuses a reparse point
// in their way.
#include "port/files_win32.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "port/files.h"

namespace port {

namespace {

// Threads that flush the files of a patch together, and the files it takes for one more
// to be worth starting.
constexpr size_t kFlushThreads = 4;
constexpr size_t kNamesPerFlushThread = 16;
// Renames into place at once (measured under Wine, 10,000 records: 1 lane 7.2 s, 2 lanes
// 6.1 s, 4 lanes 4.5 s, 8 lanes 5.0 s).
constexpr size_t kRenameThreads = 4;

uint32_t SystemFileAttributes(const char* name) { return GetFileAttributesA(name); }

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsAbsolute(const char* name) {
  if (IsSeparator(name[0])) return true;
  return name[0] != '\0' && name[1] == ':';
}

bool IsReparsePoint(const std::string& name) {
  uint32_t attributes = QueryFileAttributes(name.c_str());
  return attributes != kNoFileAttributes && (attributes & kReparsePointAttribute) != 0;
}

bool ChangesDisk(const char* mode) { return mode[0] != 'r' || std::strchr(mode, '+') != nullptr; }

// Removes path and everything below it. A reparse point is removed itself (a junction or
// a folder link with RemoveDirectory, a file link with DeleteFile), never entered.
bool RemoveEntry(const std::string& path) {
  uint32_t attributes = QueryFileAttributes(path.c_str());
  if (attributes == kNoFileAttributes)
    return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (folder && (attributes & kReparsePointAttribute) == 0) {
    std::vector<std::string> children;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((path + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        if (std::strcmp(found.cFileName, ".") != 0 && std::strcmp(found.cFileName, "..") != 0) {
          children.push_back(path + "\\" + found.cFileName);
        }
      } while (FindNextFileA(search, &found));
      FindClose(search);
    }
    bool ok = true;
    for (const std::string& child : children) ok = RemoveEntry(child) && ok;
    return RemoveDirectoryA(path.c_str()) != 0 && ok;
  }
  if (folder) return RemoveDirectoryA(path.c_str()) != 0;
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
    SetFileAttributesA(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  return DeleteFileA(path.c_str()) != 0;
}

// The wide form of a received name, converted as the ANSI file functions convert it.
bool WideName(const char* name, std::wstring& wide) {
  const UINT codePage = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
  int length = MultiByteToWideChar(codePage, 0, name, -1, nullptr, 0);
  if (length <= 0) return false;
  wide.assign(static_cast<size_t>(length), L'\0');
  if (MultiByteToWideChar(codePage, 0, name, -1, wide.data(), length) != length) return false;
  wide.resize(static_cast<size_t>(length - 1));
  return true;
}

// A rename by handle takes the target as a path of the object manager ("\??\C:\..."),
// as MoveFileEx makes it; a relative name would be taken as one within the source's
// folder.
bool FullNtPath(std::wstring& name) {
  DWORD length = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (length == 0) return false;
  std::wstring full(length, L'\0');
  length = GetFullPathNameW(name.c_str(), length, full.data(), nullptr);
  if (length == 0 || length >= full.size()) return false;
  full.resize(length);
  // \\?\C:\ and \\.\C:\ are \??\C:\; a UNC path (\\server\share) is \??\UNC\server\share.
  if (full.size() > 4 && full.compare(0, 2, L"\\\\") == 0 && (full[2] == L'?' || full[2] == L'.') && full[3] == L'\\') {
    name = L"\\??\\" + full.substr(4);
  } else if (full.size() > 2 && full[0] == L'\\' && full[1] == L'\\') {
    name = L"\\??\\UNC" + full.substr(1);
  } else {
    name = L"\\??\\" + full;
  }
  return true;
}

// Renames the open file to target (an object manager path); without replace, false when
// anything of that name exists.
bool RenameByHandle(HANDLE file, const std::wstring& target, bool replace) {
  const size_t nameBytes = target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(info->FileName, target.data(), nameBytes);
  return SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != 0;
}

}  // namespace

FileAttributesQuery QueryFileAttributes = SystemFileAttributes;
FaultHookFunction FaultHook = nullptr;

bool ReparsePointInTheWay(const char* name, bool withLast) {
  std::string path(name);
  // No trail byte of a code page 949 character is a separator, so the bytes can be
  // searched one by one.
  if (!IsAbsolute(name)) {
    for (size_t i = 1; i < path.size(); ++i) {
      if (IsSeparator(path[i]) && !IsSeparator(path[i - 1]) && IsReparsePoint(path.substr(0, i))) return true;
    }
  }
  return withLast && IsReparsePoint(path);
}

std::string NativePath(const char* name) { return std::string(name); }

bool HasNativeName(const char*) { return true; }

void UseNameCharset(const char*) {}

FILE* OpenFile(const char* name, const char* mode) {
  if (ChangesDisk(mode)) FaultPoint();
  if (ReparsePointInTheWay(name, true)) return nullptr;
  return std::fopen(name, mode);
}

bool MakeFolder(const char* name) {
  FaultPoint();
  if (ReparsePointInTheWay(name, false)) return false;
  return CreateDirectoryA(name, nullptr) != 0;
}

bool RemoveFile(const char* name) {
  FaultPoint();
  if (ReparsePointInTheWay(name, false)) return false;
  return DeleteFileA(name) != 0;
}

Kind KindOf(const char* name) {
  if (ReparsePointInTheWay(name, false)) return Kind::Other;
  uint32_t attributes = QueryFileAttributes(name);
  if (attributes == kNoFileAttributes) return Kind::None;
  if ((attributes & kReparsePointAttribute) != 0) return Kind::Other;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::Folder : Kind::File;
}

bool RemoveFolder(const char* name) {
  FaultPoint();
  if (KindOf(name) != Kind::Folder) return false;
  return RemoveDirectoryA(name) != 0;
}

bool RemoveTree(const char* name) {
  FaultPoint();
  if (ReparsePointInTheWay(name, false)) return false;
  return RemoveEntry(name);
}

bool RenameFile(const char* from, const char* to, bool writeThrough) {
  FaultPoint();
  if (writeThrough) {
    // MoveFileEx's write-through is the rename Windows documents as on the device when it
    // returns: patch.inf's commit, and every record of a package (flushed before the moves).
    if (ReparsePointInTheWay(from, false) || ReparsePointInTheWay(to, false)) return false;
    const uint32_t source = QueryFileAttributes(from);
    if (source == kNoFileAttributes || (source & (FILE_ATTRIBUTE_DIRECTORY | kReparsePointAttribute)) != 0)
      return false;
    // Not replacing first: a target that is not there is looked up once (under Wine a
    // miss is a scan of its folder), and one that is there is asked about before it goes.
    if (MoveFileExA(from, to, MOVEFILE_WRITE_THROUGH) != 0) return true;
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) return false;
    const uint32_t old = QueryFileAttributes(to);
    if (old == kNoFileAttributes || (old & (FILE_ATTRIBUTE_DIRECTORY | kReparsePointAttribute)) != 0) return false;
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  }
  // Every query of a name that does not exist costs a scan of its folder under Wine, and
  // MoveFileEx asks about the target twice: the source is opened once and renamed by its
  // handle, the target asked about only when something is already there.
  if (ReparsePointInTheWay(from, false) || ReparsePointInTheWay(to, false)) return false;
  std::wstring source;
  std::wstring target;
  if (!WideName(from, source) || !WideName(to, target) || !FullNtPath(target)) return false;
  // Opened as the link itself if it is one, and never a folder (no backup semantics).
  HANDLE file =
      CreateFileW(source.c_str(), DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // The basic information alone: the full one asks for the volume as well.
  FILE_BASIC_INFO info;
  bool ok = GetFileInformationByHandleEx(file, FileBasicInfo, &info, sizeof info) != 0 &&
            (info.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | kReparsePointAttribute)) == 0;
  if (ok && !RenameByHandle(file, target, false)) {
    // Something is there: a file is replaced, a folder or a link is not.
    const Kind kind = KindOf(to);
    ok = (kind == Kind::File || kind == Kind::None) && RenameByHandle(file, target, true);
  }
  CloseHandle(file);
  return ok;
}

bool FlushFile(FILE* f) {
  if (std::fflush(f) != 0) return false;
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
  return handle != INVALID_HANDLE_VALUE && FlushFileBuffers(handle) != 0;
}

bool FlushesStagedFiles() { return true; }

size_t ConcurrentRenames() { return kRenameThreads; }

bool FlushWritten(const std::vector<std::string>& names, std::string& failed) {
  FaultPoint();
  failed.clear();
  // Windows has no flush of a volume short of an administrator's handle on it: each file
  // is flushed, after all of them were written, when most of the data is on its way
  // already (a flush as each file closes costs several times as much). A few threads
  // keep several flushes before the disk at once, which it completes together.
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex lock;
  auto flushSome = [&] {
    for (size_t i; !stop && (i = next++) < names.size();) {
      const std::string& name = names[i];
      HANDLE file = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      bool ok = file != INVALID_HANDLE_VALUE && FlushFileBuffers(file) != 0;
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
      if (!ok) {
        std::lock_guard<std::mutex> guard(lock);
        if (!stop) failed = name;
        stop = true;
      }
    }
  };
  const size_t helpers = std::min<size_t>(kFlushThreads - 1, names.size() / kNamesPerFlushThread);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < helpers; ++t) threads.emplace_back(flushSome);
  flushSome();
  for (std::thread& t : threads) t.join();
  return !stop;
}

}  // namespace port
