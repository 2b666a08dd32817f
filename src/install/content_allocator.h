// Memory for the content of one packaged file, which is held whole while it is written.
// The allocation is replaceable so tests can show how a file that does not fit into
// memory is refused.
#pragma once

#include <cstddef>

namespace install {

// Returns a block of size bytes, released with delete[], or null when there is not that
// much memory. Never throws.
using ContentAllocator = unsigned char* (*)(size_t size);

// new (std::nothrow) unsigned char[size].
unsigned char* AllocateContentNothrow(size_t size);

// The allocation UnpackPackage uses; AllocateContentNothrow unless a test replaced it.
// Set it only while no package is being unpacked.
extern ContentAllocator AllocateContent;

}  // namespace install
