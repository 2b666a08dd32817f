// The record of the downloads in progress (kespatch.resume in the game folder): which
// staged files may be resumed. One line a file, "<patch> <announced size> <name>\n", the
// file being received under its staged name. A file may be resumed only when its line
// names it for the same patch and size.
//
// The keep rule: each file keeps its line until it ended, so a file received anew before
// it (a plain file of the same patch, sent again because the patch was not recorded) does
// not take away the resume of the package that follows. At most kMaxResumeLines lines are
// kept, the oldest going first. A record that cannot be read is none; a line that cannot
// be read names nothing; a line cut short (no line end, or longer than any line this
// client writes) ends the reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol.h"

namespace patching {

struct ResumeLine {
  long long patch = 0;
  long long size = 0;
  std::string name;
  bool operator==(const ResumeLine&) const = default;
};

inline constexpr size_t kMaxResumeLines = 64;
// The longest line read, its line end included: the numbers, their spaces and a name of
// protocol::kMaxNameBytes.
inline constexpr size_t kMaxResumeLineBytes = 64 + protocol::kMaxNameBytes - 1;

// The lines of a record's text, at most kMaxResumeLines, in their order.
std::vector<ResumeLine> ParseResumeRecord(std::string_view text);
// The text of lines, one "<patch> <size> <name>\n" each.
std::string FormatResumeRecord(const std::vector<ResumeLine>& lines);
// The keep rule: line replaces any line of its name and becomes the newest; past the cap
// the oldest goes.
void KeepResumeLine(std::vector<ResumeLine>& lines, ResumeLine line);
// Takes away the line of name; false when there was none.
bool DropResumeLine(std::vector<ResumeLine>& lines, std::string_view name);

// The record file of one patch run, read once at its start and kept in memory: only this
// client (one instance at a time) writes it, so the copy stays true for the run, and a
// file that never needs a line costs no file access. Patch thread only.
class ResumeRecord {
 public:
  explicit ResumeRecord(const char* path) : path_(path) {}

  // Reads the file anew (a missing or unreadable file is an empty record).
  void Load();
  // Whether the record names name for patch and size.
  bool Names(std::string_view name, int32_t patch, int32_t size) const;
  // Gives name its line (the keep rule) and writes the file; false when it could not be
  // written.
  bool Keep(std::string_view name, int32_t patch, int32_t size);
  // Takes away the line of name, writing the file only when it named it (removing it when
  // no line is left); false when it could not be written.
  bool Drop(std::string_view name);
  // Removes the file: nothing is in progress any more.
  void Clear();

  const std::vector<ResumeLine>& Lines() const { return lines_; }

 private:
  bool Write() const;

  const char* path_;
  std::vector<ResumeLine> lines_;
};

}  // namespace patching
