// Package files as the patch client unpacks them: a sequence of 'd' (folder), 'f' (file)
// and 'e' (end) records, gzip-compressed into a .kgz. Building walks a folder; reading
// checks every record the way the client will meet it. Format: docs/protocol.md.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "protocol/package_format.h"

namespace pack {

// The client keeps sizes in signed 32-bit integers: every file stays below this.
constexpr uint64_t kSizeLimit = package::kSizeLimit;
// A record's name length byte counts the NUL, so a name text holds at most 254 bytes.
constexpr size_t kMaxRecordName = package::kMaxRecordNameText;

// One record to write: a folder, or a file with its content taken from path.
struct Entry {
  bool folder = false;
  std::string name;            // relative, "\" separators, code page 949, as the client receives it
  std::filesystem::path path;  // where it is read (a followed link's target)
  uint64_t size = 0;
  std::filesystem::path relative;  // below the source folder, as named on this machine
};

// How a source tree is read.
struct CollectOptions {
  // Names are taken as code page 949 bytes as they are, not converted from the locale.
  bool namesAsIs = false;
  // Symbolic links whose targets stay inside the source tree are packed as what they
  // point to; any other link is refused.
  bool followLinks = false;
};

// Whether the client would accept name for a folder or file of a package or a patch;
// if not, why.
bool CheckName(const std::string& name, size_t maxBytes, std::string& why);

// Lists the folder source: each folder before what it holds, names in byte order of
// their code page 949 bytes. False when anything cannot go into a package (a name code
// page 949 cannot hold or the client refuses, a file over the limit, a link, a FIFO, a
// device, a socket); every such problem is in errors, ready to print. composed (when
// given) counts the names whose decomposed Hangul (NFD) was composed (see Cp949Name).
bool CollectTree(const std::filesystem::path& source, std::vector<Entry>& entries, std::vector<std::string>& errors,
                 const CollectOptions& options = {}, size_t* composed = nullptr);

// Progress of a long build: files and bytes written so far.
using Progress = std::function<void(uint64_t files, uint64_t bytes)>;

// Writes entries and the end record, gzip-compressed at level, to output. The output is
// written aside and renamed into place, so a failed build leaves no partial package and
// an older file of that name untouched.
bool WritePackage(const std::vector<Entry>& entries, const std::filesystem::path& output, int level, std::string& error,
                  const Progress& progress = {});

// A record as read back.
struct Record {
  char code = 0;
  std::string name;
  uint32_t size = 0;
  uint64_t offset = 0;  // of its code byte in the uncompressed package
};

struct ReadResult {
  bool ok = false;
  std::string problem;         // the first malformed record, when !ok
  uint64_t problemOffset = 0;  // where it begins in the uncompressed package
  bool compressed = true;      // false: not gzip data (the client reads it as it is)
  uint64_t trailingBytes = 0;  // after the end record; the client never reads them
  uint64_t folders = 0, files = 0, contentBytes = 0;
  std::vector<std::string> notes;  // things that work but deserve a look
};

// Reads every record of a .kgz (or of a plain package) up to its end record and the rest
// of the gzip stream, calling onRecord for each well-formed record.
ReadResult ReadPackage(const std::filesystem::path& path, const std::function<void(const Record&)>& onRecord = {});

}  // namespace pack
