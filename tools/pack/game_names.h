// The names a patch root leaves in a player's game folder, and the rules a new patch's
// names must keep next to them. Windows ignores case in names (CompareStringOrdinal's
// upper-casing, protocol::WindowsNameKey), so two names of one key are one file there and
// two on Linux; and the client cannot turn a file into a folder or back within a patch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "protocol/removal_list.h"

namespace pack {

// One file or folder a patch puts into the game folder.
struct GameName {
  std::string name;  // wire name: code page 949, "\" separators
  bool folder = false;
};

// What is in a game folder after some patches (or what a source tree holds), by
// Windows' key of each name.
class GameNames {
 public:
  struct Placed {
    std::string name;
    bool folder = false;
    std::string where;  // "patch 3", "the older tree v1": for messages
  };

  // Puts name (and every folder above it) in place, as installed by where.
  void Place(const GameName& name, const std::string& where);
  void Remove(const std::string& name);
  const Placed* Find(const std::string& name) const;
  bool Empty() const { return byKey_.empty(); }

 private:
  std::map<std::string, Placed> byKey_;
};

// A patch root read for what its patches install, in order, with each removal list applied.
struct RootHistory {
  GameNames names;
  int32_t lastPatch = 0;   // the highest patch of the root, 0 for none
  int32_t lastSigned = 0;  // the highest patch with a manifest, 0 for none
};

// Reads every patch of root: its packages' records, its plain files and its removal list.
// False with error set only when the root cannot be read; a package or list of it that
// cannot be read is skipped with a text in warnings (a damaged patch must not keep the
// operator from publishing the next one).
bool ReadRootHistory(const std::filesystem::path& root, RootHistory& history, std::string& error,
                     std::vector<std::string>& warnings);

// The names a package of entries and plain files puts into the game folder, with the
// folders they imply.
std::vector<GameName> PatchNames(const std::vector<GameName>& records);

// Refusals (one text each, ready to print) for the names of a new patch: two of them one
// name on Windows, one of them a name that before holds in another case, or holds as a
// file where the patch has a folder (or the reverse). A name is refused once; seen
// collects the keys refused so far, so a second check does not repeat them.
void CheckNames(const std::vector<GameName>& names, const GameNames& before, std::vector<std::string>& refusals,
                std::map<std::string, bool>& seen);

}  // namespace pack
