// Free space of the file system that holds a folder, so the client can tell a player how
// much room a patch needs before it writes anything.
#pragma once

#include <cstdint>

namespace port {

// Stores in freeBytes what the calling user may still write on the file system of folder
// (a relative name is taken from the current folder). False when it cannot be told.
bool FreeSpaceOf(const char* folder, uint64_t& freeBytes);

// The query the client uses: FreeSpaceOf unless a test replaced it. Set it only while no
// patch run is going on.
using FreeSpaceQuery = bool (*)(const char* folder, uint64_t& freeBytes);
extern FreeSpaceQuery QueryFreeSpace;

}  // namespace port
