// The catalogue of a patch root: which files the server offers, in the order it sends
// them, and the notice. Loaded once at start and again on every rescan; a connection
// keeps the snapshot it started with, so a rescan never changes a running exchange.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace server {

// One file of one patch.
struct ServedFile {
  int32_t patch = 0;
  std::string name;             // as sent: relative to the patch folder, "\" separators
  std::filesystem::path path;   // where it is on this machine
  uint32_t size = 0;            // at load time; the size sent is taken when it is opened
};

// Immutable once loaded; safe to share between connections.
struct Catalogue {
  // Ascending patch number, then byte order of name.
  std::vector<ServedFile> files;
  // The patch numbers found (with at least one served file or not), ascending.
  std::vector<int32_t> patches;
  // The bytes of notice.txt at the root when present, not empty and short enough.
  std::optional<std::string> notice;
  // One text per thing in the root that is not served, for the log.
  std::vector<std::string> problems;

  // Index of the first file of a patch numbered above reported (files.size() if none).
  size_t FirstAfter(int32_t reported) const;
};

// The name of the notice file at the root of a patch root.
inline constexpr const char* kNoticeFileName = "notice.txt";

// The patch number a folder name stands for: a canonical decimal (no sign, no leading
// zero) from 1 to 2147483647. Anything else is not a patch folder.
std::optional<int32_t> PatchNumberOfFolder(const std::string& name);

// Reads the root: folders with decimal names are patches; every regular file below one
// (any depth) is served unless its name would be refused by the client, it does not fit
// a file header, or it holds 2 GiB or more. A notice too long for one packet is skipped.
// Everything skipped is listed in problems. Fails (null, error set) only when the root
// itself cannot be read.
std::shared_ptr<const Catalogue> LoadCatalogue(const std::filesystem::path& root, std::string& error);

}  // namespace server
