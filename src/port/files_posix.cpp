// POSIX spelling of received names: backslash separators become slashes.
#include "port/files.h"

#include <sys/stat.h>

namespace port {

std::string NativePath(const char* name) {
  std::string path(name);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

bool MakeFolder(const char* name) { return mkdir(NativePath(name).c_str(), 0777) == 0; }

}  // namespace port
