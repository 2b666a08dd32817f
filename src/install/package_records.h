// The package's records between the installer's two ways of reading them: from the
// expanded package on disk (UnpackPackage) and from the package inflated while it is
// received (package_stream.h). Both stage the records in the staging tree and move them
// into place the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "install/installer.h"

namespace install {

// Where the streamed install reads the package's bytes from. Pull fills up to size bytes
// and returns their count; 0 at the end of the package (or when it cannot be read).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual size_t Pull(unsigned char* into, size_t size) = 0;
  // Whether a record of size bytes may be staged now: the streamed install never takes
  // the room the rest of the download needs.
  virtual bool RoomToStage(uint64_t size) {
    (void)size;
    return true;
  }
};

// One record of the package, to be moved into place once all of them are staged.
struct PlannedRecord {
  bool folder = false;
  std::string name;
  bool placeFree = false;  // found at the check: the file's folder does not exist yet
  size_t staged = 0;       // a file's record number: TreeName(staged)
};

enum class Outcome { Complete, Malformed, Failed };

// Reads the records of source into the staging tree (emptied first) up to the end
// record; shows no box (the caller falls back on UnpackPackage for those), the status
// texts go to host, paced. Complete only when the end record was read.
Outcome StageRecords(ByteSource& source, Host& host, const char* shown, std::vector<PlannedRecord>& plan);

// The lane of a record's rename into place among lanes renamed at once (lanes > 0): two
// names Windows may take for one file (letters that differ in case, either separator)
// share a lane, so a name written twice is renamed in the package's order.
size_t RenameLaneOf(const std::string& name, size_t lanes);

// The end of an install whose records were staged with outcome: the box of a malformed
// package, the check that nothing is in the way, the moves, the staging removed, and
// host.RecordPatch once all is in place. True when installed.
bool PlaceStaged(Outcome outcome, std::vector<PlannedRecord>& plan, const char* shown, Host& host);

}  // namespace install
