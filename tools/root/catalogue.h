// The catalogue of a patch root: which files the server offers, in the order it sends
// them, and the notice. Loaded once at start and again on every rescan; a connection
// keeps the snapshot it started with, so a rescan never changes a running exchange.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace patchroot {

// What tells one file from another that took its place: a file replaced (a patch folder
// renamed over, a file rewritten) shows another stamp. On Windows device and inode are 0.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t modified = 0;  // nanoseconds since the epoch
  uintmax_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

// One file of one patch. Kept small: a root holds hundreds of thousands of them, and a
// rescan holds two catalogues at once.
struct ServedFile {
  int32_t patch = 0;
  uint32_t size = 0;     // at load time: the size promised to every client of this catalogue
  std::string name;      // as sent: relative to the patch folder, "\" separators
  std::string relative;  // below the root ("2/sub/a.bin"), for OpenInRoot
  FileStamp stamp;       // at load time: a connection sends these bytes or none
};

// Immutable once loaded; safe to share between connections.
struct Catalogue {
  // The root it was loaded from, as given.
  std::filesystem::path root;
  // Ascending patch number, then byte order of name.
  std::vector<ServedFile> files;
  // The patch numbers found (with at least one served file or not), ascending.
  std::vector<int32_t> patches;
  // The base patches among them, ascending: those whose !manifest says "follows none"
  // (they hold the whole tree).
  std::vector<int32_t> bases;
  // The sum of the files' sizes.
  uint64_t bytes = 0;
  // The bytes of notice.txt at the root when present, not empty, well formed and short enough.
  std::optional<std::string> notice;
  // One text per thing in the root that is not served, for the log. Names in them are
  // already escaped (Printable): safe to show on a terminal as they are.
  std::vector<std::string> problems;
  // One text per thing that is served but will fail some clients (a plain file in a
  // sub-folder of a patch folder: the client creates no folder for it).
  std::vector<std::string> warnings;

  // Index of the first file a client that reports patch reported gets (files.size() if
  // none): from the newest base above reported on when there is one (the patches below it
  // are skipped, the base holds the whole tree), else from the first patch above reported.
  size_t FirstAfter(int32_t reported) const;
};

// The name of the notice file at the root of a patch root.
inline constexpr const char* kNoticeFileName = "notice.txt";

// The patch number a folder name stands for: a canonical decimal (no sign, no leading
// zero) from 1 to 2147483647. Anything else is not a patch folder.
std::optional<int32_t> PatchNumberOfFolder(const std::string& name);

// Why a wire name (relative to its patch folder, "\" separators) cannot be served, or
// nothing when it can: longer than a file header holds, not well-formed code page 949,
// or refused by the client's name rule.
std::optional<std::string> NameProblem(std::string_view name);
// Why the bytes of a notice file cannot be sent, or nothing when they can: longer than a
// notice packet holds, or not well-formed code page 949.
std::optional<std::string> NoticeProblem(std::string_view text);

// Reads the root: folders with canonical decimal names are patches; every regular file
// below one (any depth) is served unless NameProblem refuses its name, it cannot be
// opened for reading, or it holds 2 GiB or more. Nothing is followed through a symbolic
// link and nothing but regular files and folders is opened: links, devices, FIFOs and
// sockets are refused. Reported: everything skipped, every folder at the root that is no
// patch number, folders that cannot be read (in problems), and files served from a
// sub-folder of a patch folder (in warnings). Fails (null, error set) only when the root
// itself cannot be read.
std::shared_ptr<const Catalogue> LoadCatalogue(const std::filesystem::path& root, std::string& error);

// Opens root/relative for reading without following a symbolic link at or below root
// and without blocking (a FIFO swapped in after the load cannot hold the caller), and
// only if it is a regular file. The descriptor (close-on-exec), or -1 with error set to
// why not.
int OpenInRoot(const std::filesystem::path& root, const std::filesystem::path& relative, std::string& error);
// The stamp of the regular file OpenInRoot opens, or nothing with error set.
std::optional<FileStamp> StampInRoot(const std::filesystem::path& root, const std::filesystem::path& relative,
                                     std::string& error);
// The stamp of an open descriptor; false when fstat fails.
bool StampOf(int fd, FileStamp& stamp);
// Reads at most the first most bytes of the regular file OpenInRoot opens into text, its
// whole size into size. False with error set when it cannot be opened or read.
bool ReadInRoot(const std::filesystem::path& root, const std::filesystem::path& relative, size_t most,
                std::string& text, uintmax_t& size, std::string& error);

}  // namespace patchroot
