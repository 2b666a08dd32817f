/*
 * Builds the snapshot of what a patch root offers. LoadCatalogue sorts the entries of the root
 * into numbered folders and the notice, then loads the folders in ascending number and the notice
 * last. Each folder gets its own PatchWalk, which recurses, stamps the files it accepts and hands
 * them over to be sorted by name; FirstAfter's binary searches rest on that order. Below the root
 * a failure costs only the entry, folder or notice concerned and becomes a text in problems or
 * warnings.
 */
#include "root/catalogue.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <system_error>

#include "protocol/name_rule.h"
#include "protocol/cp949.h"
#include "protocol/manifest_format.h"
#include "protocol/server_packets.h"
#include "root/printable.h"

namespace patchroot {

namespace fs = std::filesystem;

namespace {

// The client keeps sizes and offsets in signed 32-bit integers.
constexpr uintmax_t kSizeLimit = uintmax_t{1} << 31;
// Deeper than any name a file header can carry (255 bytes, one per folder at best).
constexpr int kMaxDepth = 128;

const char* KindOf(fs::file_type type) {
  switch (type) {
    case fs::file_type::symlink:
      return "a symbolic link, not followed";
    case fs::file_type::block:
      return "a block device";
    case fs::file_type::character:
      return "a character device";
    case fs::file_type::fifo:
      return "a FIFO";
    case fs::file_type::socket:
      return "a socket";
    default:
      return "not a regular file or folder";
  }
}

// Names in the root are code page 949 (wire names); the root's own path is the machine's text.
std::string Shown(const std::string& name) { return OperatorText(name); }
std::string ShownPath(const fs::path& path) { return SafeText(path.string()); }

// Cutting a notice could split a two-byte character; an operator fixes the file instead.
std::string NoticeTooLong(uintmax_t size) {
  return std::to_string(size) + " bytes, longer than the " + std::to_string(protocol::kMaxNoticeText) +
         " a notice may hold";
}

// The walk of one patch folder. Folder recurses and passes regular files to File, which fills
// found and inSubFolders; Report comes after the walk, when the counts are final. root and
// catalogue are references, so both must outlive the walk.
struct PatchWalk {
  const fs::path& root;
  int32_t number;
  Catalogue& catalogue;
  std::vector<ServedFile> found;
  // Sub-folder (wire name) -> files served from it directly.
  std::map<std::string, int> inSubFolders;
  bool readable = true;

  std::string Where(const std::string& wire) const {
    return "patch " + std::to_string(number) + ": " + Shown(wire) + ": ";
  }

  // relative: below the root ("2/sub"); wire: below the patch folder ("sub"), "" for it.
  void Folder(const fs::path& relative, const std::string& wire, int depth) {
    std::error_code ec;
    fs::directory_iterator it(root / relative, ec), end;
    if (ec) {
      // An empty wire is the patch folder itself: without it there is no patch, and readable tells
      // LoadPatch to stop. A sub-folder that cannot be opened loses only its own files.
      if (wire.empty()) {
        readable = false;
        catalogue.problems.push_back("patch " + std::to_string(number) + ": cannot read its folder (" + ec.message() +
                                     "), not served");
      } else {
        catalogue.problems.push_back(Where(wire) + "folder cannot be read (" + ec.message() +
                                     "), its files are not served");
      }
      return;
    }
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      // The two paths grow side by side: for a.bin in folder sub of patch 2, entryWire is
      // "sub\a.bin" and entryRelative is "2/sub/a.bin".
      std::string entryWire = wire;
      if (!entryWire.empty()) entryWire += '\\';
      entryWire += name;
      const fs::path entryRelative = relative / name;
      std::error_code sec;
      // Looks at the entry itself, so a link to a folder has the type symlink and is refused
      // below; following it could leave the root or loop.
      const fs::file_status status = it->symlink_status(sec);
      if (sec) {
        catalogue.problems.push_back(Where(entryWire) + "cannot be examined (" + sec.message() + "), not served");
        continue;
      }
      if (status.type() == fs::file_type::directory) {
        // The patch folder is depth 0. A file in a folder at depth 127 needs at least 127 one-byte
        // names, 127 separators and its own byte, 255 in all; one level deeper makes 257, so
        // stopping here loses no name that fits.
        if (depth >= kMaxDepth) {
          catalogue.problems.push_back(Where(entryWire) + "folders nested too deep, not served");
        } else {
          Folder(entryRelative, entryWire, depth + 1);
        }
        continue;
      }
      if (status.type() != fs::file_type::regular) {
        catalogue.problems.push_back(Where(entryWire) + KindOf(status.type()) + ", not served");
        continue;
      }
      File(entryRelative, entryWire, wire);
    }
    // A failed increment sets the iterator to end, so the loop finishes as if the listing were
    // complete and only ec tells the difference. Files found before that stay served.
    if (ec)
      catalogue.problems.push_back("patch " + std::to_string(number) + ": listing of " +
                                   (wire.empty() ? std::string("its folder") : Shown(wire)) + " stopped (" +
                                   ec.message() + ")");
  }

  void File(const fs::path& relative, const std::string& wire, const std::string& folderWire) {
    if (std::optional<std::string> why = NameProblem(wire)) {
      catalogue.problems.push_back(Where(wire) + *why + ", not served");
      return;
    }
    std::string error;
    std::optional<FileStamp> stamp = StampInRoot(root, relative, error);
    if (!stamp) {
      catalogue.problems.push_back(Where(wire) + "cannot be read (" + error + "), not served");
      return;
    }
    // Sizes up to 2147483647 pass, which also makes the cast to uint32_t below lossless.
    if (stamp->size >= kSizeLimit) {
      catalogue.problems.push_back(Where(wire) + std::to_string(stamp->size) +
                                   " bytes: files must stay below 2 GiB, not served");
      return;
    }
    // Counted only after the checks have passed, so Report speaks of served files alone. A file in
    // "sub\deep" counts for that folder and not for "sub" as well.
    if (!folderWire.empty()) ++inSubFolders[folderWire];
    found.push_back(ServedFile{number, static_cast<uint32_t>(stamp->size), wire, relative.generic_string(), *stamp});
  }

  void Report() {
    for (const auto& [folder, count] : inSubFolders)
      catalogue.warnings.push_back("patch " + std::to_string(number) + ": " + std::to_string(count) +
                                   (count == 1 ? " file" : " files") + " served from its sub-folder " + Shown(folder) +
                                   ": the client creates no folder for a plain file, so each fails every player "
                                   "whose game folder lacks " +
                                   Shown(folder) + " (ship folders inside a package)");
  }
};

// Whether the patch's !manifest (when it has one) says it is a base. The server checks no
// signature: a client with the publisher's key does; a manifest that does not parse is
// reported and the patch is then served as one that follows the patch before it.
bool IsBase(const fs::path& root, const fs::path& manifestPath, int32_t number, Catalogue& catalogue) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root / manifestPath, ec))) return false;
  std::string text, error;
  uintmax_t size = 0;
  if (!ReadInRoot(root, manifestPath, protocol::kMaxManifestBytes + 1, text, size, error)) return false;
  protocol::Manifest manifest;
  size_t signedBytes = 0;
  protocol::ManifestSignature signature{};
  const char* why = nullptr;
  // size is that of the whole file while text may be cut, so the size test comes first and keeps a
  // cut manifest from the parser. why is then still null and the message says "too long".
  if (size > protocol::kMaxManifestBytes || !protocol::ParseManifest(text, manifest, signedBytes, signature, &why)) {
    catalogue.warnings.push_back("patch " + std::to_string(number) + ": " + protocol::kManifestName +
                                 " does not parse (" + (why ? why : "too long") + "), not taken as a base");
    return false;
  }
  // A manifest copied from another patch, say one that names 6 in folder 7, must not make this
  // patch a base: FirstAfter would then skip the patches below 7.
  if (manifest.patch != number) {
    catalogue.warnings.push_back("patch " + std::to_string(number) + ": " + protocol::kManifestName + " names patch " +
                                 std::to_string(manifest.patch) + ", not taken as a base");
    return false;
  }
  return manifest.base;
}

// Must be called in ascending order of number: it appends to patches, files and bases, and sorts
// only within the one patch.
void LoadPatch(const fs::path& root, const std::string& folderName, int32_t number, Catalogue& catalogue) {
  PatchWalk walk{root, number, catalogue, {}, {}, true};
  walk.Folder(folderName, "", 0);
  // An unreadable patch folder leaves only its problem text; its number enters neither patches nor
  // bases.
  if (!walk.readable) return;
  walk.Report();
  catalogue.patches.push_back(number);
  // std::string compares as unsigned bytes: the byte order of the names.
  std::sort(walk.found.begin(), walk.found.end(),
            [](const ServedFile& a, const ServedFile& b) { return a.name < b.name; });
  for (const ServedFile& f : walk.found) catalogue.bytes += f.size;
  std::move(walk.found.begin(), walk.found.end(), std::back_inserter(catalogue.files));
  if (IsBase(root, fs::path(folderName) / protocol::kManifestName, number, catalogue))
    catalogue.bases.push_back(number);
}

void LoadNotice(const fs::path& root, Catalogue& catalogue) {
  const std::string where = std::string(kNoticeFileName) + ": ";
  std::string error;
  std::string text;
  uintmax_t size = 0;
  // One byte more than a notice may hold is enough to know it is too long.
  if (!ReadInRoot(root, kNoticeFileName, protocol::kMaxNoticeText + 1, text, size, error)) {
    catalogue.problems.push_back(where + "cannot be read (" + error + "), no notice sent");
    return;
  }
  // Judged by size, since text holds at most one byte over the limit; the message can so give the
  // true length.
  if (size > protocol::kMaxNoticeText) {
    catalogue.problems.push_back(where + NoticeTooLong(size) + ", no notice sent");
    return;
  }
  if (text.empty()) return;
  if (std::optional<std::string> why = NoticeProblem(text)) {
    catalogue.problems.push_back(where + *why + ", no notice sent");
    return;
  }
  catalogue.notice = std::move(text);
}

}  // namespace

// With patches 1 to 5 and a base at 3, a client that reports 1 starts at the first file of 3, one
// that reports 3 at the first file of 4, and one that reports 5 gets files.size().
size_t Catalogue::FirstAfter(int32_t reported) const {
  // The newest base above reported, when there is one: everything before it is skipped.
  if (!bases.empty() && bases.back() > reported) {
    auto it = std::lower_bound(files.begin(), files.end(), bases.back(),
                               [](const ServedFile& f, int32_t n) { return f.patch < n; });
    return static_cast<size_t>(it - files.begin());
  }
  auto it = std::upper_bound(files.begin(), files.end(), reported,
                             [](int32_t n, const ServedFile& f) { return n < f.patch; });
  return static_cast<size_t>(it - files.begin());
}

std::optional<int32_t> PatchNumberOfFolder(const std::string& name) {
  // Ten digits are the length of 2147483647, and they keep value, at most 9999999999, far inside
  // int64_t. The test for a leading zero refuses "0" as well as "07", so no two folder names stand
  // for the same number.
  if (name.empty() || name.size() > 10 || name[0] == '0') return std::nullopt;
  int64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::optional<std::string> NameProblem(std::string_view name) {
  if (name.size() > protocol::kMaxFileNameText)
    return "name longer than " + std::to_string(protocol::kMaxFileNameText) + " bytes";
  size_t bad = protocol::FirstMalformedCp949(name);
  if (bad != std::string_view::npos) return "name not well-formed code page 949 (byte " + std::to_string(bad + 1) + ")";
  const std::string text(name);
  const char* reason = nullptr;
  // IsSafeRelativePath takes a C string and would see a name that holds a NUL only up to it, so
  // such a name is refused before the call; reason is then still null and "unsafe" is shown.
  if (text.size() != std::char_traits<char>::length(text.c_str()) ||
      !protocol::IsSafeRelativePath(text.c_str(), &reason))
    return std::string("name the client refuses (") + (reason ? reason : "unsafe") + ")";
  return std::nullopt;
}

std::optional<std::string> NoticeProblem(std::string_view text) {
  if (text.size() > protocol::kMaxNoticeText) return NoticeTooLong(text.size());
  size_t bad = protocol::FirstMalformedCp949(text);
  if (bad != std::string_view::npos) return "not well-formed code page 949 (byte " + std::to_string(bad + 1) + ")";
  if (text.find('\0') != std::string_view::npos) return "holds a NUL byte, where the client's text would end";
  return std::nullopt;
}

std::shared_ptr<const Catalogue> LoadCatalogue(const fs::path& root, std::string& error) {
  auto catalogue = std::make_shared<Catalogue>();
  catalogue->root = root;
  std::error_code ec;
  std::vector<std::pair<int32_t, std::string>> folders;
  fs::directory_iterator it(root, ec), end;
  if (ec) {
    error = "cannot read the patch root " + ShownPath(root) + ": " + ec.message();
    return nullptr;
  }
  bool hasNotice = false;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    const std::string name = it->path().filename().string();
    const fs::file_status status = it->symlink_status(sec);
    if (sec) {
      catalogue->problems.push_back(Shown(name) + ": cannot be examined (" + sec.message() + "), not served");
      continue;
    }
    if (name == kNoticeFileName) {
      hasNotice = true;  // LoadNotice reports it if it is no regular file
      continue;
    }
    if (status.type() == fs::file_type::directory) {
      if (std::optional<int32_t> number = PatchNumberOfFolder(name)) {
        folders.emplace_back(*number, name);
      } else {
        catalogue->problems.push_back("folder " + Shown(name) + ": not a patch number (1 to 2147483647 in " +
                                      "decimal digits, no sign, no leading zero), not served");
      }
    } else if (status.type() != fs::file_type::regular) {
      catalogue->problems.push_back((PatchNumberOfFolder(name) ? "folder " : "") + Shown(name) + ": " +
                                    KindOf(status.type()) + ", not served");
    }
  }
  // Unlike a listing that stops inside a patch folder, this fails the whole load: patches could be
  // missing from the list, and FirstAfter would lead clients past them.
  if (ec) {
    error = "cannot read the patch root " + ShownPath(root) + ": " + ec.message();
    return nullptr;
  }
  // Sorts by number and not by text, so 10 comes after 9. This order is what keeps patches, bases
  // and files ascending and makes bases.back() the newest base.
  std::sort(folders.begin(), folders.end());
  for (const auto& [number, name] : folders) LoadPatch(root, name, number, *catalogue);
  if (hasNotice) LoadNotice(root, *catalogue);
  return catalogue;
}

}  // namespace patchroot
