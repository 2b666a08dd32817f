// Windows takes received names as they are (ANSI code page).
#include "port/files.h"

#include <windows.h>

namespace port {

std::string NativePath(const char* name) { return std::string(name); }

bool MakeFolder(const char* name) { return CreateDirectoryA(name, nullptr) != 0; }

bool RemoveFile(const char* name) { return DeleteFileA(name) != 0; }

}  // namespace port
