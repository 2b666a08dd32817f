// What becomes of a received file: .kgz packages are expanded and unpacked into the game
// folder; every other file stays as received, but the running program's own file, which
// is received beside it and swapped in.
//
// Everything runs on the caller's thread (the patch thread in the client) and works on
// names relative to the current folder, the game folder.
#pragma once

#include <cstddef>
#include <string>

namespace install {

// What the installer needs of its host (the patch client, kespack extract, tests).
class Host {
 public:
  virtual ~Host() = default;
  // Shows text on the status line. May wait for the main thread.
  virtual void SetStatus(const char* text) = 0;
  // Records the current patch number (a package was unpacked to its end record).
  virtual void RecordPatch() = 0;
  // A block of size bytes for the installer's buffers, released with delete[]; null when
  // there is not that much memory. Never throws. By default new (std::nothrow).
  virtual unsigned char* Allocate(size_t size);
};

// Installs a received file: true if installed (or nothing to do), false if it failed; a
// failure has shown its box and left no partial file behind.
bool InstallFile(const char* name, Host& host);

// Unpacks a package file into folders and files below the current folder. True, with the
// patch recorded, only when every record up to the end record was unpacked; a malformed
// package shows the "unpack error" box and is not recorded.
bool UnpackPackage(const char* path, Host& host);

// True when name contains a "." and the whole text after its first "." equals extension.
bool HasExtension(const char* name, const char* extension);

// Expands name (ending in ".kgz") into the name without the extension, then removes name.
// Refused before anything is written when the file system has less room than the gzip
// trailer announces. A failed expansion removes its partial target.
bool ExpandFile(const char* name);

// The name a received file is written under: name itself, except for the running
// program's own file, which cannot be written while it runs: it is received as name plus
// ".new" and InstallFile puts it in its place.
std::string ReceivingName(const char* name);

}  // namespace install
