// File names as the client receives them, mapped onto the platform.
// Names are relative to the current folder (the game folder). A backslash is a folder
// separator on every platform, so packages made for Windows unpack the same on POSIX.
#pragma once

#include <cstdio>
#include <string>

namespace port {

// The platform's spelling of a received name (backslashes become slashes on POSIX).
std::string NativePath(const char* name);

// fopen of NativePath(name).
FILE* OpenFile(const char* name, const char* mode);

// Creates one folder (its parent must exist). Returns true when it was created.
bool MakeFolder(const char* name);

// Removes a file. Returns true when it was removed.
bool RemoveFile(const char* name);

}  // namespace port
