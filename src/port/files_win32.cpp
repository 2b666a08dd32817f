// Windows takes received names as they are (ANSI code page) and refuses a reparse point
// in their way.
#include "port/files_win32.h"

#include <io.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "port/files.h"

namespace port {

namespace {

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
  if (ReparsePointInTheWay(from, true) || ReparsePointInTheWay(to, true)) return false;
  if (KindOf(from) != Kind::File || KindOf(to) == Kind::Folder) return false;
  DWORD flags = MOVEFILE_REPLACE_EXISTING | (writeThrough ? MOVEFILE_WRITE_THROUGH : 0);
  return MoveFileExA(from, to, flags) != 0;
}

bool FlushFile(FILE* f) {
  if (std::fflush(f) != 0) return false;
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
  return handle != INVALID_HANDLE_VALUE && FlushFileBuffers(handle) != 0;
}

bool FlushWritten(const std::vector<std::string>& names, std::string& failed) {
  FaultPoint();
  failed.clear();
  // Windows has no flush of a volume short of an administrator's handle on it: each file
  // is flushed, after all of them were written, when most of the data is on its way
  // already (a flush as each file closes costs several times as much).
  for (const std::string& name : names) {
    HANDLE file = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    bool ok = file != INVALID_HANDLE_VALUE && FlushFileBuffers(file) != 0;
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (!ok) {
      failed = name;
      return false;
    }
  }
  return true;
}

}  // namespace port
