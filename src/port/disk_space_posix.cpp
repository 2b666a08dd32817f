// Free space on POSIX: statvfs, counting only the blocks an unprivileged user may take.
#include <sys/statvfs.h>

#include "port/disk_space.h"

namespace port {

bool FreeSpaceOf(const char* folder, uint64_t& freeBytes) {
  struct statvfs s {};
  if (statvfs(folder, &s) != 0) return false;
  freeBytes = static_cast<uint64_t>(s.f_bavail) * static_cast<uint64_t>(s.f_frsize);
  return true;
}

FreeSpaceQuery QueryFreeSpace = FreeSpaceOf;

}  // namespace port
