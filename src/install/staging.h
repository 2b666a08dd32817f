// The staging folder: everything the client receives or unpacks is written here first,
// inside the game folder (one volume, so a rename moves it into place), and a game file
// changes only by the rename of something whole and verified. A crash at any moment
// leaves the game's files old or new, never a mix, and what is half done here is
// received or unpacked again by the next run.
//
//   kespatch.staging\recv\KEY    a file being received (resumable); KEY is 16 hex digits
//                                of a hash of its wire name, so that a staged name stays
//                                short however long the name (Windows' ANSI calls take
//                                at most 260 characters)
//   kespatch.staging\tree\K\N    record N of the package being installed (a file), in
//                                folder K = N / 128: Wine scans a whole folder for each
//                                name that is not there yet, so no folder grows large
//   kespatch.staging\package     the package being installed, expanded
//   kespatch.staging\patch.inf   the patch state being written
#pragma once

#include <string>

namespace install {

inline constexpr const char* kStagingFolder = "kespatch.staging";
inline constexpr const char* kStagingReceived = "kespatch.staging\\recv";
inline constexpr const char* kStagingTree = "kespatch.staging\\tree";
inline constexpr const char* kStagingPackage = "kespatch.staging\\package";
inline constexpr const char* kStagingPatchState = "kespatch.staging\\patch.inf";
// The record of the downloads in progress, beside the game's files.
inline constexpr const char* kResumeRecordFile = "kespatch.resume";

// Where the received file of wire name name is written.
std::string StagedName(const char* name);

// Where the file of the package's record number record (from 0) is unpacked.
std::string TreeName(size_t record);

// Creates the folder of TreeName(record) when record is the first of its folder (the
// records are staged in order from 0); true when it exists then. The tree itself must
// exist.
bool MakeTreeFolder(size_t record);

// True for the names the client keeps for itself, which a patch may neither write nor
// remove: the staging folder with everything in it, and the resume record (any case, as
// Windows compares names).
bool IsClientOwnName(const char* name);

// Creates the folders of name ("a\b\c.txt": a, then a\b) that do not exist yet. False
// when one cannot be created: a file or a link stands in its place, or the system refuses.
bool MakeParentFolders(const std::string& name);

// True when a folder of name ("a\b" of "a\b\c.txt") is a file or something other than a
// folder, so that name cannot be created there.
bool FileInTheWay(const std::string& name);

// Puts the complete file staged in the place of name, the running program's own file:
// flushed first (the program's file cannot be opened for writing while it runs, as the
// flush before the patch is recorded would), then swapped in. False, with name as it was,
// when either fails.
bool SwapInRunningProgram(const char* staged, const char* name);

// Removes what an interrupted install left: the unpacked records, the expanded package,
// the patch state being written. Files being received stay (they may be resumed).
void ClearInstallArea();

// Removes the staging folder with everything in it.
void ClearStaging();

}  // namespace install
