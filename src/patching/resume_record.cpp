/*
 * Turns the resume file's text into a list in memory and back. Load replaces the list with the
 * lines ParseResumeRecord accepts, and Names answers from that list alone, so an earlier run's
 * lines count only after Load. Keep and Drop change the list first, then rewrite the whole file
 * through Write. The order of the list is its age, oldest first, and the file preserves it.
 */
#include "patching/resume_record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "port/files.h"

namespace patching {

std::vector<ResumeLine> ParseResumeRecord(std::string_view text) {
  std::vector<ResumeLine> lines;
  size_t at = 0;
  while (lines.size() < kMaxResumeLines && at < text.size()) {
    const size_t end = text.find('\n', at);
    // Cut, or longer than any line this client writes: nothing after it can be trusted
    // to start a line.
    if (end == std::string_view::npos || end - at + 1 > kMaxResumeLineBytes) break;
    const std::string line(text.substr(at, end - at));
    at = end + 1;
    if (line.find('\0') != std::string::npos) break;
    ResumeLine r;
    int nameStart = 0;
    // %n stores where the name begins without adding to the count of 2, so a name may hold spaces:
    // "7 1048576 a b.dat" gives nameStart 10 and the name "a b.dat".
    if (std::sscanf(line.c_str(), "%lld %lld %n", &r.patch, &r.size, &nameStart) != 2 || nameStart == 0) continue;
    r.name = line.substr(static_cast<size_t>(nameStart));
    if (!r.name.empty()) lines.push_back(std::move(r));
  }
  return lines;
}

std::string FormatResumeRecord(const std::vector<ResumeLine>& lines) {
  std::string text;
  for (const ResumeLine& r : lines) {
    text += std::to_string(r.patch);
    text += ' ';
    text += std::to_string(r.size);
    text += ' ';
    text += r.name;
    text += '\n';
  }
  return text;
}

void KeepResumeLine(std::vector<ResumeLine>& lines, ResumeLine line) {
  DropResumeLine(lines, line.name);
  // The same name is already gone here, so replacing a line at the cap evicts no other. With 64
  // other lines the first goes, leaving 63 before the push.
  if (lines.size() >= kMaxResumeLines) lines.erase(lines.begin(), lines.end() - (kMaxResumeLines - 1));
  lines.push_back(std::move(line));
}

bool DropResumeLine(std::vector<ResumeLine>& lines, std::string_view name) {
  return std::erase_if(lines, [name](const ResumeLine& r) { return r.name == name; }) != 0;
}

void ResumeRecord::Load() {
  lines_.clear();
  FILE* f = port::OpenFile(path_, "rb");
  if (f == nullptr) return;
  // No more than the longest record ever read is taken in.
  std::string text(kMaxResumeLines * kMaxResumeLineBytes, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), f));
  std::fclose(f);
  lines_ = ParseResumeRecord(text);
}

bool ResumeRecord::Names(std::string_view name, int32_t patch, int32_t size) const {
  auto it = std::find_if(lines_.begin(), lines_.end(), [name](const ResumeLine& r) { return r.name == name; });
  // Compared as long long, so a parsed number outside the 32-bit range cannot match by truncation.
  return it != lines_.end() && it->patch == patch && it->size == size;
}

bool ResumeRecord::Keep(std::string_view name, int32_t patch, int32_t size) {
  KeepResumeLine(lines_, {patch, size, std::string(name)});
  return Write();
}

bool ResumeRecord::Drop(std::string_view name) { return !DropResumeLine(lines_, name) || Write(); }

void ResumeRecord::Clear() {
  lines_.clear();
  port::RemoveFile(path_);
}

bool ResumeRecord::Write() const {
  if (lines_.empty()) {
    port::RemoveFile(path_);
    return true;
  }
  const std::string text = FormatResumeRecord(lines_);
  FILE* f = port::OpenFile(path_, "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose stands first so the file is closed even after a short write; buffered bytes that fail
  // to go out at the close also give false.
  return std::fclose(f) == 0 && written;
}

}  // namespace patching
