// kespack publish, the planning stage: which files and names the new patch holds, and
// the refusals of what a player's client could not install (see publish_stages.h).
#include <algorithm>
#include <fstream>
#include <map>
#include <ostream>
#include <set>

#include "encoding.h"
#include "game_names.h"
#include "install/installer.h"
#include "protocol/cp949.h"
#include "protocol/manifest_format.h"
#include "protocol/server_packets.h"
#include "publish_stages.h"
#include "source_files.h"
#include "text.h"

namespace pack {

namespace fs = std::filesystem;

namespace {

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

bool SameContent(const fs::path& a, const fs::path& b) {
  SourceFile fa, fb;
  std::string why;
  if (!fa.Open(a, false, why) || !fb.Open(b, false, why) || fa.Size() != fb.Size()) return false;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  for (;;) {
    long long na = fa.Read(ba.data(), ba.size());
    if (na < 0) return false;
    size_t got = 0;
    while (got < static_cast<size_t>(na)) {
      long long nb = fb.Read(bb.data() + got, static_cast<size_t>(na) - got);
      if (nb <= 0) return false;
      got += static_cast<size_t>(nb);
    }
    if (na == 0) {
      char probe;
      return fb.Read(&probe, 1) == 0;
    }
    if (!std::equal(ba.begin(), ba.begin() + na, bb.begin())) return false;
  }
}

// Keeps of entries what is new or differs from the older tree's entries (by wire name,
// so a tree renamed from NFD to NFC compares as the same), with the folders that hold it;
// lists each change on out. What old holds and entries lack goes to removed, or with
// keepRemoved is only warned about on err.
void KeepChanges(std::vector<Entry>& entries, const std::vector<Entry>& old, const fs::path& oldPath, bool keepRemoved,
                 std::ostream& out, std::ostream& err, std::vector<protocol::Removal>& removed,
                 const fs::path& source) {
  std::map<std::string, const Entry*> before;
  for (const Entry& e : old) before[e.name] = &e;
  std::set<std::string> keep, present;
  size_t unchanged = 0;
  for (const Entry& e : entries) {
    present.insert(e.name);
    auto was = before.find(e.name);
    std::string shown = ShownPath(e.relative);
    if (e.folder) {
      if (was != before.end() && was->second->folder) continue;
      out << "  new folder " << shown << "\n";
    } else if (was == before.end()) {
      out << "  new        " << shown << " (" << e.size << " bytes)\n";
    } else if (!was->second->folder && SameContent(e.path, was->second->path)) {
      ++unchanged;
      continue;
    } else {
      out << "  changed    " << shown << " (" << e.size << " bytes)\n";
    }
    keep.insert(e.name);
    for (size_t cut = e.name.find('\\'); cut != std::string::npos; cut = e.name.find('\\', cut + 1))
      keep.insert(e.name.substr(0, cut));
  }
  out << "  " << unchanged << " files unchanged since " << ShownPath(oldPath) << "\n";
  std::erase_if(entries, [&](const Entry& e) { return !keep.count(e.name); });

  std::string warnedFolder;  // with keepRemoved, a gone folder is named once for all it holds
  for (const Entry& e : old) {
    if (present.count(e.name)) continue;
    if (!keepRemoved) {
      out << "  removed    " << ShownPath(e.relative) << (e.folder ? " (folder, once empty)" : "") << "\n";
      removed.push_back(protocol::Removal{e.folder, e.name});
      continue;
    }
    if (!warnedFolder.empty() && e.name.rfind(warnedFolder + "\\", 0) == 0) continue;
    if (e.folder) warnedFolder = e.name;
    err << "kespack publish: warning: " << ShownPath(e.relative) << (e.folder ? " (a folder and all it holds)" : "")
        << " is in " << ShownPath(oldPath) << " but not in " << ShownPath(source)
        << "; with --keep-removed players keep it\n";
  }
}

// The package's name in code page 949, checked.
std::string PlanPackageName(const PublishRequest& request, PublishPlan& plan) {
  std::string why;
  std::string& name = plan.packageName;
  if (request.packageName.empty()) {
    name = "patch" + std::to_string(plan.number) + ".kgz";
  } else if (!Cp949Name(fs::path(request.packageName), request.collect.namesAsIs, name, why)) {
    return "package name " + Shown(request.packageName) + ": " + Shown(why);
  }
  if (!CheckName(name, protocol::kMaxFileNameText, why) || name.find_first_of("\\/") != std::string::npos)
    return "package name " + ShownCp949(name) + ": " + (why.empty() ? "must be a plain name" : why);
  if (!install::HasExtension(name.c_str(), "kgz"))
    return "package name " + ShownCp949(name) + ": the client expands only names whose one dot begins \".kgz\"";
  // The client expands NAME.kgz into NAME in the game folder and unpacks it from there.
  std::string base = protocol::WindowsNameKey(name.substr(0, name.find('.')));
  for (const Entry& e : plan.entries) {
    std::string key = protocol::WindowsNameKey(e.name);
    if (key == base || key.rfind(base + "\\", 0) == 0)
      return "the package would be expanded as " + ShownCp949(name.substr(0, name.find('.'))) +
             " in the game folder, which " + ShownPath(*request.source) + " also holds; choose another --name";
  }
  return {};
}

// The plain files, checked; their game names (with a plain package's records) go to names.
std::string PlanPlains(const PublishRequest& request, PublishPlan& plan, std::set<std::string>& served,
                       std::vector<GameName>& names) {
  for (const fs::path& plain : request.plainFiles) {
    std::string name, why;
    SourceFile probe;
    if (!probe.Open(plain, true, why)) return ShownPath(plain) + ": " + why + "; a plain file must be a regular file";
    if (!Cp949Name(plain.filename(), request.collect.namesAsIs, name, why)) return ShownPath(plain) + ": " + Shown(why);
    if (name.find('\\') != std::string::npos)
      return ShownPath(plain) + ": a \\ in its name, which the client reads as a folder separator";
    if (!CheckName(name, protocol::kMaxFileNameText, why)) return ShownPath(plain) + ": " + why;
    if (probe.Size() >= kSizeLimit) return ShownPath(plain) + ": a file must stay below 2 GiB (2147483648 bytes)";
    if (!served.insert(name).second) return "two files of the patch would be named " + ShownCp949(name);
    if (install::HasExtension(name.c_str(), "kgz")) {
      ReadResult check = ReadPackage(plain, [&](const Record& r) { names.push_back(GameName{r.name, r.code == 'd'}); });
      if (!check.ok)
        return ShownPath(plain) + ": not a sound package: at offset " + std::to_string(check.problemOffset) + ": " +
               check.problem;
    } else {
      names.push_back(GameName{name, false});
    }
    plan.plains.push_back(Plain{plain, name});
  }
  return {};
}

// The served names of a patch that are kept for the manifest and the removal list, and
// what a signed patch's names need.
void CheckServedNames(const PublishRequest& request, const std::set<std::string>& served, bool removalList,
                      std::vector<std::string>& refusals) {
  for (const std::string& name : served) {
    if (name.starts_with("!")) {
      refusals.push_back(ShownCp949(name) + ": names beginning with \"!\" are kept for the patch's manifest (" +
                         protocol::kManifestName + ") and removal list (" + protocol::kRemovalListName + ")");
    } else if (request.signKey && name < protocol::kManifestName) {
      // The client takes a signed patch's files only after its manifest, which the server
      // sends first because its name sorts first.
      refusals.push_back(ShownCp949(name) + " would be served before the manifest " + protocol::kManifestName +
                         "; a signed patch's names must sort after it");
    } else if (removalList && name < protocol::kRemovalListName) {
      refusals.push_back(ShownCp949(name) + " would be served before the removal list " + protocol::kRemovalListName +
                         "; the names of a patch with one must sort after it");
    }
  }
}

// The source tree (and the older one): collected, compared, and its removals listed.
std::string PlanTree(const PublishRequest& request, PublishPlan& plan, std::vector<Entry>& oldEntries,
                     std::ostream& out, std::ostream& err, std::vector<protocol::Removal>& removals) {
  std::vector<std::string> errors;
  size_t composed = 0;
  if (!CollectTree(*request.source, plan.entries, errors, request.collect, &composed)) return Lines(errors);
  if (plan.entries.empty()) return ShownPath(*request.source) + " is empty; there is nothing to pack";
  if (composed > 0)
    out << composed << " names of " << ShownPath(*request.source)
        << " are Hangul in decomposed form (NFD, as macOS writes names) and are packed composed (NFC), as code page "
           "949 writes them\n";
  if (!request.since) return {};
  if (!CollectTree(*request.since, oldEntries, errors, request.collect))
    return "the older tree " + ShownPath(*request.since) + ":\n" + Lines(errors);
  out << "changes of " << ShownPath(*request.source) << " since " << ShownPath(*request.since) << ":\n";
  KeepChanges(plan.entries, oldEntries, *request.since, request.keepRemoved, out, err, removals, *request.source);
  if (plan.entries.empty() && removals.empty())
    return "nothing in " + ShownPath(*request.source) + " is new or changed since " + ShownPath(*request.since) +
           "; nothing was published";
  // A patch that only removes still carries a package (without records): the client
  // records a patch when it has unpacked its package.
  return {};
}

}  // namespace

std::string ValidateRequest(const PublishRequest& request) {
  std::error_code ec;
  if (!fs::is_directory(request.root, ec)) return ShownPath(request.root) + ": no such folder";
  if (!request.source && request.plainFiles.empty() && !request.notice)
    return "nothing to publish: give SRC_DIR, --plain FILE or --notice FILE";
  if (request.since && !request.source) return "--since compares SRC_DIR with an older tree; give SRC_DIR";
  if (request.since && !fs::is_directory(*request.since, ec)) return ShownPath(*request.since) + ": no such folder";
  if (request.keepRemoved && !request.since) return "--keep-removed goes with --since OLD";
  if (request.base && !request.signKey) return "--base marks a signed patch that holds the whole tree; give --sign-key";
  if (request.base && request.since)
    return "--base publishes the whole tree, which --since would cut to the changes; drop one of them";
  if (request.base && !request.source) return "--base publishes the whole tree; give SRC_DIR";
  if (request.signKey && !fs::is_regular_file(*request.signKey, ec))
    return ShownPath(*request.signKey) + ": no such key file";
  return {};
}

namespace {

// No name of the patch may be one the client writes in the game folder for the patch
// itself (in any case Windows folds together).
void CheckOwnFileNames(const std::vector<GameName>& names, std::vector<std::string>& refusals) {
  for (const GameName& n : names) {
    std::string key = protocol::WindowsNameKey(n.name);
    for (const char* kept : {protocol::kManifestName, protocol::kRemovalListName})
      if (key == protocol::WindowsNameKey(kept))
        refusals.push_back(ShownCp949(n.name) + ": the client writes the patch's own " + kept +
                           " in the game folder under this name; rename it");
  }
}

// The patch's removal list, refused when a client could not read it.
void PlanRemovalList(const std::vector<protocol::Removal>& removals, PublishPlan& plan,
                     std::vector<std::string>& refusals) {
  plan.removals = removals.size();
  plan.removalList = protocol::FormatRemovalList(removals);
  if (plan.removalList.empty()) refusals.push_back("the removal list cannot be written (a name the list cannot hold)");
  if (plan.removalList.size() > protocol::kMaxRemovalListBytes)
    refusals.push_back("the removal list has " + std::to_string(plan.removalList.size()) +
                       " bytes; a client reads at most " + std::to_string(protocol::kMaxRemovalListBytes) +
                       " (publish the removals in several patches)");
}

// A signed patch's manifest must fit what a keyed client reads; an unsigned patch after a
// signed one is refused, or only warned about with --allow-unsigned.
void CheckSigning(const PublishRequest& request, const PublishPlan& plan, const std::set<std::string>& served,
                  const RootHistory& history, std::vector<std::string>& refusals, std::ostream& err) {
  if (request.signKey) {
    // A line per file and its hash; the client reads at most kMaxManifestBytes.
    size_t estimate = 64;
    for (const std::string& name : served) estimate += 64 + 12 + name.size() + 2;
    if (estimate > protocol::kMaxManifestBytes)
      refusals.push_back(
          "the patch's manifest would be longer than the 1 MiB a keyed client reads; publish fewer plain "
          "files");
  } else if (history.lastSigned > 0) {
    std::string what = "patch " + std::to_string(plan.number) + " would not be signed, but patch " +
                       std::to_string(history.lastSigned) +
                       " is: every client built with the publisher's key would refuse it (\"This patch is not from "
                       "the publisher\") and stay at the patch it has for good";
    if (request.allowUnsigned) {
      err << "kespack publish: warning: --allow-unsigned: " << what << "; only clients without the key take it\n";
    } else {
      refusals.push_back(what + "; give --sign-key (or --allow-unsigned, to publish it for unkeyed clients only)");
    }
  }
}

}  // namespace

std::string PlanNames(const PublishRequest& request, PublishPlan& plan, std::ostream& out, std::ostream& err) {
  plan.hasPatch = request.source || !request.plainFiles.empty();
  if (!plan.hasPatch) return {};
  bool hasPackage = request.source.has_value();
  for (const fs::path& plain : request.plainFiles)
    if (install::HasExtension(plain.filename().string().c_str(), "kgz")) hasPackage = true;
  if (!hasPackage && !request.unrecorded)
    return "a patch of plain files only is never recorded by the client, so every run would fetch it again; add "
           "SRC_DIR (or a .kgz), or give --unrecorded to publish it anyway";

  std::string error;
  std::optional<int32_t> number = NextPatchNumber(request.root, error);
  if (!number) return error;
  plan.number = *number;
  plan.previous = *number - 1;
  RootHistory history;
  std::vector<std::string> unread;
  if (!ReadRootHistory(request.root, history, error, unread)) return error;
  for (const std::string& w : unread) err << "kespack publish: warning: " << w << "\n";

  std::vector<Entry> oldEntries;
  std::vector<protocol::Removal> removals;
  std::set<std::string> served;
  std::vector<GameName> names;
  if (request.source) {
    if (std::string stop = PlanTree(request, plan, oldEntries, out, err, removals); !stop.empty()) return stop;
    if (std::string stop = PlanPackageName(request, plan); !stop.empty()) return stop;
    served.insert(plan.packageName);
    for (const Entry& e : plan.entries) names.push_back(GameName{e.name, e.folder});
  }
  if (std::string stop = PlanPlains(request, plan, served, names); !stop.empty()) return stop;

  std::vector<std::string> refusals;
  CheckServedNames(request, served, !removals.empty(), refusals);
  CheckOwnFileNames(names, refusals);
  std::vector<GameName> patchNames = PatchNames(names);
  std::map<std::string, bool> seen;
  CheckNames(patchNames, history.names, refusals, seen);
  if (request.since) {
    GameNames older;
    std::string where = "the older tree " + ShownPath(*request.since);
    for (const Entry& e : oldEntries) older.Place(GameName{e.name, e.folder}, where);
    CheckNames(patchNames, older, refusals, seen);
  }

  if (!removals.empty()) PlanRemovalList(removals, plan, refusals);
  CheckSigning(request, plan, served, history, refusals, err);
  return Lines(refusals);
}

}  // namespace pack
