// File names as the client receives them (code page 949), mapped onto the platform.
// Names are relative to the current folder (the game folder). A backslash is a folder
// separator on every platform, so packages made for Windows unpack the same on POSIX.
//
// Nothing here follows a symbolic link (POSIX) or a reparse point (Windows) that stands in
// a relative name's way, as the file itself or as any folder of it: such a name fails
// like a file that cannot be created, so a link placed in the game folder cannot send a
// download or a package outside it. The folders of an absolute name (tests, tools) are
// the caller's business; only its last component is checked.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace port {

// The platform's spelling of a received name. POSIX: backslashes become slashes and the
// name is converted from code page 949 to the character set of the locale (LC_CTYPE, as
// set when the call is made), except in an ASCII locale (C, POSIX), where the bytes stay
// as they are; a name that does not convert gives "" (check HasNativeName first).
// Windows: the name as it is (the ANSI file functions take code page 949).
// Safe for concurrent use.
std::string NativePath(const char* name);

// False when NativePath cannot spell the name: on POSIX, a name that is not code page 949
// or holds a character the locale's character set lacks. Always true on Windows.
bool HasNativeName(const char* name);

// Tests: convert names to this character set (an iconv name) instead of the locale's;
// nullptr goes back to the locale's. POSIX only; ignored on Windows.
void UseNameCharset(const char* charset);

// Opens the file as fopen(NativePath(name), mode) would, with the modes r, w, a, '+', 'b'
// and 'x'. Null, with nothing created, when a link stands in the way or when the name is
// not a regular file (a folder, a pipe).
FILE* OpenFile(const char* name, const char* mode);

// Creates one folder (its parent must exist). Returns true when it was created; false
// for an existing folder or link of that name, and when a link stands above it.
bool MakeFolder(const char* name);

// Removes a file (a link of that name: the link itself). Returns true when it was
// removed; false for a folder and when a link stands above it.
bool RemoveFile(const char* name);

// What a name is, without following a link of that name (Other: a link, a pipe, ...).
enum class Kind { None, File, Folder, Other };
Kind KindOf(const char* name);

// Removes an empty folder; false when it holds anything, is no folder, or a link stands
// above it.
bool RemoveFolder(const char* name);

// Removes name and, for a folder, everything in it. A link found on the way is removed
// itself, never followed. True when nothing of name is left.
bool RemoveTree(const char* name);

// Gives from the name to (both relative to the current folder, on one volume), replacing
// a file to, in one step: a reader of to sees the old file or the new one, never a mix.
// On POSIX the new file takes the permissions of the file it replaces.
// With writeThrough, the new name is on the device when it returns (POSIX: the folder of
// to is flushed; Windows: MOVEFILE_WRITE_THROUGH). False, with nothing changed, when a
// link stands in the way of either name, to is a folder, or the system refuses.
bool RenameFile(const char* from, const char* to, bool writeThrough = false);

// How many RenameFile calls of distinct names are worth running at once: 4 on Windows,
// where most of a rename is waiting (under Wine, on trips through Wine's one server
// thread, which overlap another rename's lookups), 1 on POSIX, where a rename costs
// microseconds. RenameFile is safe for concurrent use on distinct names.
size_t ConcurrentRenames();

// Puts what was written to f so far on the device (fflush, then fsync or FlushFileBuffers).
bool FlushFile(FILE* f);

// True on Windows, which has no flush of a whole volume short of an administrator's
// handle: a package's staged records are flushed (FlushWritten of their staged names)
// before any of them moves, and each is moved into place with a write-through RenameFile,
// the rename Windows documents as on the device when it returns; they need no name in the
// flush before the patch is recorded. False on POSIX, where that flush's one syncfs covers
// the records and their renames far more cheaply than a flush per file.
bool FlushesStagedFiles();

// Puts the files named (written and renamed into place since the last call) and the
// folder entries that name them on the device, before a patch is recorded. POSIX: one
// syncfs of the current folder's file system, whatever the names; Windows: each file
// flushed with FlushFileBuffers (reopened by name). False when the system reports a
// failure; name then tells the file (empty when it cannot be told).
bool FlushWritten(const std::vector<std::string>& names, std::string& failed);

// Test builds: called before every call above that changes the disk, so a test can end
// the process at the Nth such step (see FaultPoint). Null in the programs players get.
using FaultHookFunction = void (*)();
extern FaultHookFunction FaultHook;
inline void FaultPoint() {
  if (FaultHook != nullptr) FaultHook();
}

}  // namespace port
