// The removal list: a plain file of a patch that names the files and folders the patch
// removes from the game. kespack writes it for the files of the previous tree that the new
// one lacks; the client deletes what it names after the patch's other files are installed
// and before the patch is recorded. A client without this feature keeps it as a plain
// file, so neither the wire protocol nor the package format changes. Format in
// docs/protocol.md; this header and its source are its one definition.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace protocol {

// The list's name in the patch: it sorts after the manifest ("!manifest") and before
// every name kespack accepts (kespack refuses other names beginning with "!"), so the
// server sends it right after the manifest, before the files of the patch.
inline constexpr const char* kRemovalListName = "!removed";
inline constexpr std::string_view kRemovalMagic = "kespatch removed 1\n";
// The largest list a client takes.
inline constexpr size_t kMaxRemovalListBytes = size_t{4} << 20;

struct Removal {
  bool folder = false;  // a folder, removed only when it is empty; otherwise a file
  std::string name;     // the wire name: code page 949, "\" separators
};

// The list's text: files first, in ascending byte order, then folders, deepest first (so
// a folder's own folders go before it). Empty when a name is empty, longer than 255
// bytes, holds a byte below 0x20 or 0x7F, or comes twice.
std::string FormatRemovalList(std::vector<Removal> removals);

// Reads a list strictly: every byte as FormatRemovalList writes it (its order included).
// False, with why, otherwise.
bool ParseRemovalList(std::string_view text, std::vector<Removal>& removals, const char** why);

}  // namespace protocol
