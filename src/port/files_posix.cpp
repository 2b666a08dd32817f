// POSIX spelling of received names: backslash separators become slashes.
#include "port/files.h"

#include <sys/stat.h>
#include <unistd.h>

namespace port {

std::string NativePath(const char* name) {
  std::string path(name);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

bool MakeFolder(const char* name) { return mkdir(NativePath(name).c_str(), 0777) == 0; }

// unlink, not remove(3): a folder of the same name must stay, as it does on Windows.
bool RemoveFile(const char* name) { return unlink(NativePath(name).c_str()) == 0; }

}  // namespace port
