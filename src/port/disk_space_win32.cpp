// Free space on Windows: GetDiskFreeSpaceEx, which honours the user's disk quota.
#include <windows.h>

#include "port/disk_space.h"

namespace port {

bool FreeSpaceOf(const char* folder, uint64_t& freeBytes) {
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExA(folder, &available, nullptr, nullptr)) return false;
  freeBytes = available.QuadPart;
  return true;
}

FreeSpaceQuery QueryFreeSpace = FreeSpaceOf;

}  // namespace port
