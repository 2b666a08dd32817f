// Windows takes received names as they are (ANSI code page) and refuses a reparse point
// in their way.
#include "port/files_win32.h"

#include <windows.h>

#include <cstring>
#include <string>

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

}  // namespace

FileAttributesQuery QueryFileAttributes = SystemFileAttributes;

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
  if (ReparsePointInTheWay(name, true)) return nullptr;
  return std::fopen(name, mode);
}

bool MakeFolder(const char* name) {
  if (ReparsePointInTheWay(name, false)) return false;
  return CreateDirectoryA(name, nullptr) != 0;
}

bool RemoveFile(const char* name) {
  if (ReparsePointInTheWay(name, false)) return false;
  return DeleteFileA(name) != 0;
}

}  // namespace port
