// What becomes of a received file: .kgz packages are expanded with zlib and unpacked into
// the game folder; every other file stays as received.
#pragma once

#include <cstdio>

#include <zlib.h>

class DlgItem;

// What the installer needs of the patch client.
class InstallSink {
 public:
  virtual ~InstallSink() = default;
  // The progress dialog's status line.
  virtual DlgItem& StatusLine() = 0;
  // Records the current patch number in patch.inf (end of a package).
  virtual void RecordPatch() = 0;
};

// Installs a received file: true if installed (or nothing to do), false if it failed.
bool InstallFile(const char* name, InstallSink& sink);

// Unpacks a package file into folders and files below the current folder.
bool UnpackPackage(const char* path, InstallSink& sink);

// True when name contains a "." and the whole text after its first "." equals extension.
bool HasExtension(const char* name, const char* extension);

// Expands name (ending in ".kgz") into the name without the extension, then removes name.
bool ExpandFile(const char* name);

// Copies all uncompressed bytes of in to out and closes both.
bool GunzipCopy(gzFile in, FILE* out);
