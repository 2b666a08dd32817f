// Windows: the attribute query behind the reparse-point check of the file helpers, so
// tests can put a link in a name's way without making one.
#pragma once

#include <cstdint>

namespace port {

// GetFileAttributesA's answer for a name: its FILE_ATTRIBUTE_* bits, or
// kNoFileAttributes when the name does not exist (or cannot be asked about).
using FileAttributesQuery = uint32_t (*)(const char* name);
constexpr uint32_t kNoFileAttributes = 0xFFFFFFFFu;  // INVALID_FILE_ATTRIBUTES
constexpr uint32_t kReparsePointAttribute = 0x400u;  // FILE_ATTRIBUTE_REPARSE_POINT

// The query OpenFile, MakeFolder and RemoveFile use: GetFileAttributesA unless a test
// replaced it. Set it only while no patch run is going on.
extern FileAttributesQuery QueryFileAttributes;

// True when a reparse point (a symbolic link, a junction, a mount point) stands in the
// way of a relative name: at any folder of it, or at the name itself when withLast. For
// an absolute name only the name itself counts.
bool ReparsePointInTheWay(const char* name, bool withLast);

}  // namespace port
