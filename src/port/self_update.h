// The running program replacing its own file, which a patch may deliver like any other.
// Windows refuses to open a running program's file for writing but lets it be renamed;
// POSIX lets a new file be renamed over it.
#pragma once

namespace port {

// True when name (relative to the current folder) is the file the running program was
// started from: the same file, however the name is spelled (any case on Windows).
// Replaceable so tests can name a file of their own; set it only while no patch run is
// going on.
using RunningProgramCheck = bool (*)(const char* name);
bool IsFileOfThisProgram(const char* name);
extern RunningProgramCheck IsRunningProgram;

// Puts the complete file staged in the place of name, the running program's file.
// Windows moves name aside to name + ".old" (removed by RemoveReplacedProgram at the next
// start), then renames staged to name, and moves the old file back when that fails.
// POSIX gives staged the permissions of name and renames it over name. False, with name
// unchanged, when it failed.
bool ReplaceRunningProgram(const char* staged, const char* name);

// Program start: removes the file an earlier update moved aside (the program's own file
// name plus ".old"). Nothing happens when there is none.
void RemoveReplacedProgram();

}  // namespace port
