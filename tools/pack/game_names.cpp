// The names a root's patches install, and the checks of a new patch's names against them.
#include "game_names.h"

#include <fstream>
#include <set>
#include <sstream>

#include "install/installer.h"
#include "package.h"
#include "protocol/cp949.h"
#include "protocol/manifest_format.h"
#include "root/catalogue.h"
#include "text.h"

namespace pack {

namespace fs = std::filesystem;

namespace {

// Passes each the part of name before each backslash, outermost first and without the name itself:
// "a\b\c.txt" gives "a", then "a\b". A name with no backslash gives no call. Searching byte by
// byte is enough, since no second byte of a code page 949 character has the value of a backslash.
void ForEachFolderAbove(const std::string& name, const std::function<void(const std::string&)>& each) {
  for (size_t cut = name.find('\\'); cut != std::string::npos; cut = name.find('\\', cut + 1))
    each(name.substr(0, cut));
}

std::string Kind(bool folder) { return folder ? "a folder" : "a file"; }

}  // namespace

void GameNames::Place(const GameName& name, const std::string& where) {
  ForEachFolderAbove(name.name, [&](const std::string& folder) {
    // try_emplace leaves an entry already under this key alone, so a folder keeps the spelling and
    // the patch it first came with: after "Data" of patch 1, "data\x.txt" of patch 2 does not
    // rename it.
    byKey_.try_emplace(protocol::WindowsNameKey(folder), Placed{folder, true, where});
  });
  // The name itself replaces what its key held, so the latest patch decides spelling, kind and
  // where.
  byKey_[protocol::WindowsNameKey(name.name)] = Placed{name.name, name.folder, where};
}

void GameNames::Remove(const std::string& name) {
  // Only the entry of this key goes: names below a folder have keys of their own and stay. A name
  // not held changes nothing.
  auto it = byKey_.find(protocol::WindowsNameKey(name));
  // Windows deletes whatever case the name on disk has; so does a Linux client only for
  // the exact bytes, which are the ones a removal list names.
  if (it != byKey_.end()) byKey_.erase(it);
}

// The pointer leads into byKey_ and holds until that entry is removed; a later Place of the same
// key changes what it points to.
const GameNames::Placed* GameNames::Find(const std::string& name) const {
  auto it = byKey_.find(protocol::WindowsNameKey(name));
  return it == byKey_.end() ? nullptr : &it->second;
}

bool ReadRootHistory(const fs::path& root, RootHistory& history, std::string& error,
                     std::vector<std::string>& warnings) {
  std::shared_ptr<const patchroot::Catalogue> catalogue = patchroot::LoadCatalogue(root, error);
  if (!catalogue) return false;
  if (!catalogue->patches.empty()) history.lastPatch = catalogue->patches.back();
  // next walks files once, in step with the patches, which needs files grouped by patch in the
  // same order as patches.
  size_t next = 0;
  for (int32_t number : catalogue->patches) {
    std::string where = "patch " + std::to_string(number);
    // Held back until all files of the patch are placed, so a name the patch both installs and
    // removes counts as gone.
    std::vector<protocol::Removal> removals;
    for (; next < catalogue->files.size() && catalogue->files[next].patch == number; ++next) {
      const patchroot::ServedFile& file = catalogue->files[next];
      if (file.name == protocol::kManifestName) {
        history.lastSigned = number;
      } else if (file.name == protocol::kRemovalListName) {
        std::ifstream in(root / file.relative, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const char* why = nullptr;
        // why stays null when the file could not be opened, as the parser is then not called; the
        // warning says "read error" instead.
        if (!in || !protocol::ParseRemovalList(text.str(), removals, &why)) {
          warnings.push_back(where + ": its removal list " + protocol::kRemovalListName + " cannot be read (" +
                             (why ? why : "read error") + "); what it removes is taken as still there");
          removals.clear();
        }
      } else if (install::HasExtension(file.name.c_str(), "kgz")) {
        // Names are placed while the package is read, so those ahead of any damage still count.
        ReadResult read = ReadPackage(root / file.relative, [&](const Record& r) {
          history.names.Place(GameName{r.name, r.code == 'd'}, where);
        });
        if (!read.ok)
          warnings.push_back(where + ": the package " + ShownCp949(file.name) + " cannot be read (" + read.problem +
                             "); the names after its damage are not checked against the new patch");
      } else {
        history.names.Place(GameName{file.name, false}, where);
      }
    }
    for (const protocol::Removal& r : removals) history.names.Remove(r.name);
  }
  return true;
}

std::vector<GameName> PatchNames(const std::vector<GameName>& records) {
  std::vector<GameName> names;
  // Compares exact bytes, not Windows keys: "Data" and "data" must both come through for
  // CheckNames to refuse them. Folders are listed as names of their own so that they are checked
  // too; "a\b.txt" and "a\c.txt" give "a", "a\b.txt", "a\c.txt".
  std::set<std::string> listed;
  for (const GameName& r : records) {
    ForEachFolderAbove(r.name, [&](const std::string& folder) {
      if (listed.insert(folder).second) names.push_back(GameName{folder, true});
    });
    if (listed.insert(r.name).second) names.push_back(r);
  }
  return names;
}

void CheckNames(const std::vector<GameName>& names, const GameNames& before, std::vector<std::string>& refusals,
                std::map<std::string, bool>& seen) {
  // Holds the names of this call that passed so far, so the first spelling stands and a later one
  // is refused against it.
  GameNames patch;
  for (const GameName& n : names) {
    std::string key = protocol::WindowsNameKey(n.name);
    if (seen.count(key)) continue;
    if (const GameNames::Placed* same = patch.Find(n.name); same && same->name != n.name) {
      refusals.push_back(ShownCp949(n.name) + " and " + ShownCp949(same->name) +
                         " differ only in case, and Windows, which ignores case, makes them one file (a Linux player "
                         "would get two); rename one of them");
      seen[key] = true;
      continue;
    }
    // No refusal between two names of the patch cites where, so it stays empty.
    patch.Place(n, "");
    const GameNames::Placed* was = before.Find(n.name);
    if (was == nullptr) continue;
    if (was->name != n.name) {
      refusals.push_back(ShownCp949(n.name) + " differs only in case from " + ShownCp949(was->name) + " of " +
                         was->where + ", and Windows, which ignores case, takes them for one file; keep the name " +
                         ShownCp949(was->name) + ", or remove it in one patch and add the new name in a later one");
      seen[key] = true;
    } else if (was->folder != n.folder) {
      refusals.push_back(ShownCp949(n.name) + " is " + Kind(n.folder) + " here but " + Kind(was->folder) + " in " +
                         was->where +
                         "; the client cannot turn one into the other (every player would fail to write "
                         "it): remove it in one patch and add it again in a later one");
      seen[key] = true;
    }
  }
}

}  // namespace pack
