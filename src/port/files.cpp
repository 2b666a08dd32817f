// Shared part of the file helpers: stdio on the mapped name.
#include "port/files.h"

#include <cstdio>

namespace port {

FILE* OpenFile(const char* name, const char* mode) { return std::fopen(NativePath(name).c_str(), mode); }

}  // namespace port
