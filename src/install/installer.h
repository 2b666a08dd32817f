// What becomes of a received file: .kgz packages are expanded and unpacked, every other
// file is moved into place as received (the running program's own file is swapped in).
// Nothing of the game changes before what replaces it is whole: a received file and a
// package's records are written into the staging folder (staging.h) and renamed into
// place once complete; a failure leaves the game's files as they were.
//
// Everything runs on the caller's thread (the patch thread in the client) and works on
// names relative to the current folder, the game folder; only a package streamed while
// it is received (package_stream.h) is inflated and staged on a thread of its own, and a
// package's records are renamed into place on a few threads at once where
// port::ConcurrentRenames says it pays (Windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace install {

// What the player is told of a failure: the caption and text of an OK box (catalogue
// texts, code page 949; a text may hold a package's names). ofMainWindow: the box
// belongs to the program's main window (the expansion of a received file), otherwise to
// no window (the unpacking of a package, a file put in place).
struct Failure {
  const char* caption;
  const char* text;
  bool ofMainWindow;
};

// What the installer needs of its host (the patch client, kespack extract, tests).
class Host {
 public:
  virtual ~Host() = default;
  // Shows text on the status line. May wait for the main thread.
  virtual void SetStatus(const char* text) = 0;
  // The least time between two status texts of an unpack's records (the last record's is
  // always shown): 0, every text (a terminal's log), by default.
  virtual uint32_t StatusIntervalMs() const { return 0; }
  // A package was installed whole (every record moved into place). The client records
  // its patch once every file of the patch is installed.
  virtual void RecordPatch() = 0;
  // Tells the player of a failure (the client shows its box, kespack prints it). Called
  // on the installer's caller's thread, never from a streamed install's own thread.
  virtual void ShowFailure(const Failure& failure) = 0;
  // A game file was put in place that may not be on the device yet: the client flushes it
  // before the patch is recorded. (Where a package's records are flushed before their
  // moves and moved with write-through, they are on the device already and not told.)
  virtual void Wrote(const std::string& name) { (void)name; }
  // A block of size bytes for the installer's buffers, released with delete[]; null when
  // there is not that much memory. Never throws. By default new (std::nothrow).
  virtual unsigned char* Allocate(size_t size);
};

// Installs the received file name, complete under staged (which it moves or removes, on
// every way out): true if installed, false if it failed; a failure was told through
// host.ShowFailure (a box in the client) and left the game's files as they were. A
// received file whose gzip data is damaged is told on the status line only.
bool InstallFile(const char* name, const char* staged, Host& host);
// The same, for a file streamed while it was received: a package whose records streamed
// staged whole is only moved into place; any other is installed from staged as above.
class StreamedInstall;
bool InstallFile(const char* name, const char* staged, Host& host, StreamedInstall* streamed);
// True when InstallFile installs name as a package (".kgz", not the running program).
bool IsPackageName(const char* name);
// The same for a file received under its own name (kespack extract, tests).
bool InstallFile(const char* name, Host& host);

// Unpacks a package file into folders and files below the current folder: every record
// is written into the staging folder first and moved into place only once the package
// was read to its end record; folders that do not exist are created at the move. True,
// with host.RecordPatch called, only then; a malformed package shows the "unpack error"
// box, and nothing of it reaches the game's files.
bool UnpackPackage(const char* path, Host& host);
// The same, with the package called shown in the boxes the player sees.
bool UnpackPackage(const char* path, const char* shown, Host& host);

// True when name contains a "." and the whole text after its first "." equals extension.
bool HasExtension(const char* name, const char* extension);

// Expands name (ending in ".kgz") into the name without the extension, then removes name.
// Refused before anything is written when the file system has less room than the gzip
// trailer announces. A failed expansion removes its partial target.
bool ExpandFile(const char* name, Host& host);

// Expands the gzip file name into target, then removes name; shown is the name the
// player knows it by (in the box that says the disk is full). roomFactor: how many times
// the expanded size must fit (the expansion and the records unpacked from it).
bool ExpandFileTo(const char* name, const char* target, const char* shown, unsigned roomFactor, Host& host);

}  // namespace install
