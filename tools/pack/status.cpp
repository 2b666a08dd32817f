#include "status.h"

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "encoding.h"
#include "publish.h"
#include "root/catalogue.h"
#include "text.h"

namespace pack {

namespace fs = std::filesystem;

namespace {

std::string JsonProblem(const std::string& text) {
  std::string json = JsonCp949(text);
  return json == "null" ? JsonString(EscapeBytes(text)) : json;
}

std::vector<std::string> NoticeLines(const std::string& cp949) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= cp949.size()) {
    size_t end = cp949.find('\n', start);
    std::string line = cp949.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace

int Status(const fs::path& root, bool json, std::ostream& out, std::ostream& err) {
  std::string error;
  std::shared_ptr<const server::Catalogue> catalogue = server::LoadCatalogue(root, error);
  if (!catalogue) {
    err << "kespack status: " << ShownCp949(error) << "\n";
    return 1;
  }
  std::vector<fs::path> staging;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (IsStagingName(it->path().filename().string())) staging.push_back(it->path().filename());

  std::map<int32_t, std::vector<const server::ServedFile*>> byPatch;
  for (int32_t n : catalogue->patches) byPatch[n];
  for (const server::ServedFile& f : catalogue->files) byPatch[f.patch].push_back(&f);
  int32_t newest = catalogue->patches.empty() ? 0 : catalogue->patches.back();

  if (json) {
    out << "{\"root\":" << JsonString(TerminalPath(root)) << ",\"newest\":" << newest << ",\"patches\":[";
    bool firstPatch = true;
    for (const auto& [number, files] : byPatch) {
      uint64_t bytes = 0;
      out << (firstPatch ? "" : ",") << "{\"number\":" << number << ",\"files\":[";
      firstPatch = false;
      for (size_t i = 0; i < files.size(); ++i) {
        bytes += files[i]->size;
        out << (i ? "," : "") << "{\"name\":" << JsonCp949(files[i]->name) << ",\"name_hex\":\"" << Hex(files[i]->name)
            << "\",\"size\":" << files[i]->size << "}";
      }
      out << "],\"bytes\":" << bytes << "}";
    }
    out << "],\"notice\":";
    if (catalogue->notice) {
      out << "{\"bytes\":" << catalogue->notice->size() << ",\"text\":" << JsonCp949(*catalogue->notice) << "}";
    } else {
      out << "null";
    }
    out << ",\"problems\":[";
    for (size_t i = 0; i < catalogue->problems.size(); ++i)
      out << (i ? "," : "") << JsonProblem(catalogue->problems[i]);
    out << "],\"staging\":[";
    for (size_t i = 0; i < staging.size(); ++i) out << (i ? "," : "") << JsonString(TerminalPath(staging[i]));
    out << "]}\n";
  } else {
    out << "patch root " << ShownPath(root) << ": " << byPatch.size() << " patches, newest " << newest << "\n";
    for (const auto& [number, files] : byPatch) {
      uint64_t bytes = 0;
      for (const server::ServedFile* f : files) bytes += f->size;
      out << "patch " << number << ": " << files.size() << " files, " << bytes << " bytes\n";
      for (const server::ServedFile* f : files) out << "  " << f->size << "  " << ShownCp949(f->name) << "\n";
    }
    if (catalogue->notice) {
      out << "notice: " << catalogue->notice->size() << " bytes\n";
      for (const std::string& line : NoticeLines(*catalogue->notice)) out << "  | " << ShownCp949(line) << "\n";
    } else {
      out << "notice: none\n";
    }
    for (const fs::path& s : staging)
      out << "staging: " << ShownPath(s) << " (a publish running now, or left by an interrupted one; the next "
          << "publish removes it)\n";
    out << catalogue->problems.size() << " problems\n";
    for (const std::string& problem : catalogue->problems) out << "problem: " << ShownCp949(problem) << "\n";
  }
  return catalogue->problems.empty() ? 0 : 1;
}

}  // namespace pack
