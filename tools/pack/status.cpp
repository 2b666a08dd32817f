/*
 * Gathers everything known about a patch root into one RootStatus, then prints it as JSON or as
 * text. Status reads the public key, if given, and loads the catalogue first; if either fails it
 * writes to err and returns 1 without a report. CheckPatches then adds the signing and removal
 * list problems to the loader's, and the files are grouped by patch through pointers into the
 * catalogue, which must stay alive until the writer is done. The exit code depends only on the
 * problem list, so a finding that should fail the command has to be added there.
 */
#include "status.h"

#include <fstream>
#include <map>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "encoding.h"
#include "protocol/removal_list.h"
#include "publish.h"
#include "root/catalogue.h"
#include "sign.h"
#include "signed_check.h"
#include "text.h"

namespace pack {

namespace fs = std::filesystem;

namespace {

std::string JsonProblem(const std::string& text) {
  // JsonCp949 returns the bare word null for text that does not convert. Text that really reads
  // "null" comes back with its quotes, so the comparison cannot mistake one for the other.
  std::string json = JsonCp949(text);
  return json == "null" ? JsonString(EscapeBytes(text)) : json;
}

// A patch's removal list as a client that knows it reads it: strict, and every name one
// the client's name rule takes (problems are code page 949 text, like the loader's).
void CheckRemovalList(const fs::path& folder, int32_t number, std::vector<std::string>& problems) {
  std::error_code ec;
  fs::path path = folder / protocol::kRemovalListName;
  // A patch without a removal list is normal and adds no problem. The link itself is examined, not
  // its target, so a symbolic link of that name is passed over too.
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string where = "patch " + std::to_string(number) + ": " + protocol::kRemovalListName + " ";
  std::vector<protocol::Removal> removals;
  const char* why = nullptr;
  // A list that does not parse is one problem and ends the check; the names are judged only when
  // the whole list was read.
  if (!protocol::ParseRemovalList(text.str(), removals, &why)) {
    problems.push_back(where + "is not a removal list a client reads (" + (why ? why : "unreadable") + ")");
    return;
  }
  for (const protocol::Removal& r : removals)
    if (std::optional<std::string> refused = patchroot::NameProblem(r.name))
      problems.push_back(where + "names " + r.name + ": " + *refused + ", which the client will not delete");
}

// Only exactly 1 takes the singular: 0 gives "0 patches", 1 gives "1 patch".
std::string Counted(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A code page 949 name as a JSON string: converted, or escaped where it does not convert.
std::string JsonName(const std::string& cp949) {
  std::string json = JsonCp949(cp949);
  return json == "null" ? JsonString(EscapeBytes(cp949)) : json;
}

// Splits at line feeds and drops one carriage return before each: "a\r\nb\n" gives "a" and "b".
// The empty piece after a final line feed is removed, once only, so "a\n\n" keeps one blank line
// and an empty notice gives no lines. Splitting by bytes is sound because no second byte of a code
// page 949 character is a line feed or a carriage return.
std::vector<std::string> NoticeLines(const std::string& cp949) {
  std::vector<std::string> lines;
  size_t start = 0;
  // start may equal the size when the text ends in a line feed; that pass finds no further one,
  // adds an empty line and leaves the loop.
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

// What status shows of a root, gathered before it is written in either form.
struct RootStatus {
  // Owns the files that byPatch points to, so it must not be replaced once byPatch is filled.
  std::shared_ptr<const patchroot::Catalogue> catalogue;
  // The loader's problems, then what a keyed client would refuse, patch by patch.
  std::vector<std::string> problems;
  // CheckPatches fills one entry for each patch of the catalogue. The writers look entries up with
  // operator[], which is why they take RootStatus as non-const.
  std::map<int32_t, PatchSigning> signing;
  std::vector<fs::path> staging;
  std::map<int32_t, std::vector<const patchroot::ServedFile*>> byPatch;
  int32_t newest = 0;
};

// Walks the patches in catalogue order, which must be ascending for previous and lastSigned to
// mean anything. With patches 1, 2 and 4 where only 2 is signed, 1 passes, 2 is checked against
// previous 1, and 4 is reported as unsigned after 2.
void CheckPatches(const fs::path& root, const uint8_t* key, RootStatus& st) {
  int32_t previous = 0, lastSigned = 0;
  for (int32_t number : st.catalogue->patches) {
    PatchSigning& s = st.signing[number] = CheckPatchSigning(root / std::to_string(number), number, previous, key);
    st.problems.insert(st.problems.end(), s.problems.begin(), s.problems.end());
    CheckRemovalList(root / std::to_string(number), number, st.problems);
    if (s.isSigned) {
      // Never set back to 0, so every later unsigned patch is reported, not just the first one
      // after the signed patch.
      lastSigned = number;
    } else if (lastSigned > 0) {
      st.problems.push_back(UnsignedAfterSigned(number, lastSigned));
    }
    previous = number;
  }
}

void WriteJson(const fs::path& root, RootStatus& st, std::ostream& out) {
  const patchroot::Catalogue& catalogue = *st.catalogue;
  out << "{\"root\":" << JsonString(TerminalPath(root)) << ",\"newest\":" << st.newest << ",\"patches\":[";
  bool firstPatch = true;
  for (const auto& [number, files] : st.byPatch) {
    // Summed while the files are written, which is why "bytes" comes after the "files" array in
    // the object.
    uint64_t bytes = 0;
    out << (firstPatch ? "" : ",") << "{\"number\":" << number
        << ",\"signed\":" << (st.signing[number].isSigned ? "true" : "false")
        << ",\"base\":" << (st.signing[number].base ? "true" : "false") << ",\"files\":[";
    firstPatch = false;
    for (size_t i = 0; i < files.size(); ++i) {
      // name_hex carries the exact bytes of the name, since the readable name may be converted or
      // escaped.
      bytes += files[i]->size;
      out << (i ? "," : "") << "{\"name\":" << JsonName(files[i]->name) << ",\"name_hex\":\"" << Hex(files[i]->name)
          << "\",\"size\":" << files[i]->size << "}";
    }
    out << "],\"bytes\":" << bytes << "}";
  }
  out << "],\"notice\":";
  if (catalogue.notice) {
    // The text is null when the notice does not convert from code page 949; the byte count still
    // shows that there is one.
    out << "{\"bytes\":" << catalogue.notice->size() << ",\"text\":" << JsonCp949(*catalogue.notice) << "}";
  } else {
    out << "null";
  }
  out << ",\"problems\":[";
  for (size_t i = 0; i < st.problems.size(); ++i) out << (i ? "," : "") << JsonProblem(st.problems[i]);
  out << "],\"staging\":[";
  for (size_t i = 0; i < st.staging.size(); ++i) out << (i ? "," : "") << JsonString(TerminalPath(st.staging[i]));
  out << "]}\n";
}

void WriteText(const fs::path& root, RootStatus& st, std::ostream& out) {
  const patchroot::Catalogue& catalogue = *st.catalogue;
  out << "patch root " << ShownPath(root) << ": " << Counted(st.byPatch.size(), "patch", "patches") << ", newest "
      << st.newest << "\n";
  for (const auto& [number, files] : st.byPatch) {
    uint64_t bytes = 0;
    // Added up in a pass of its own because the patch's heading, with the total, is printed before
    // its files.
    for (const patchroot::ServedFile* f : files) bytes += f->size;
    const PatchSigning& s = st.signing[number];
    out << "patch " << number << ": " << Counted(files.size(), "file", "files") << ", " << bytes << " bytes"
        << (s.isSigned ? (s.base ? ", signed (a base)" : ", signed") : "") << "\n";
    for (const patchroot::ServedFile* f : files) out << "  " << f->size << "  " << ShownCp949(f->name) << "\n";
  }
  if (catalogue.notice) {
    out << "notice: " << catalogue.notice->size() << " bytes\n";
    // Split before it is shown: ShownCp949 would turn the line feeds of a whole notice into
    // visible escapes.
    for (const std::string& line : NoticeLines(*catalogue.notice)) out << "  | " << ShownCp949(line) << "\n";
  } else {
    out << "notice: none\n";
  }
  for (const fs::path& s : st.staging)
    out << "staging: " << ShownPath(s) << " (a publish running now, or left by an interrupted one; the next "
        << "publish removes it)\n";
  out << Counted(st.problems.size(), "problem", "problems") << "\n";
  for (const std::string& problem : st.problems) out << "problem: " << ShownCp949(problem) << "\n";
}

}  // namespace

int Status(const fs::path& root, const std::optional<fs::path>& publicKey, bool json, std::ostream& out,
           std::ostream& err) {
  std::string error;
  uint8_t key[port::kP256PublicKeySize];
  // key is filled only when a public key was given; otherwise null is passed on below and
  // signatures go unchecked.
  if (publicKey && !ReadP256PublicKey(publicKey->string().c_str(), key)) {
    err << "kespack status: " << ShownPath(*publicKey) << ": not the publisher's public key (an EC P-256 public.pem)\n";
    return 1;
  }
  RootStatus st;
  st.catalogue = patchroot::LoadCatalogue(root, error);
  if (!st.catalogue) {
    err << "kespack status: " << ShownCp949(error) << "\n";
    return 1;
  }
  // Copied, because the catalogue is const and more problems are appended to the list.
  st.problems = st.catalogue->problems;
  CheckPatches(root, publicKey ? key : nullptr, st);
  std::error_code ec;
  // Looks only at the root's own entries. What it finds is listed but does not count as a problem,
  // so leftovers alone still return 0.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (IsStagingName(it->path().filename().string())) st.staging.push_back(it->path().filename());

  // Indexing the map creates an empty list for each patch, so a patch without files still appears
  // in the report and in the count.
  for (int32_t n : st.catalogue->patches) st.byPatch[n];
  for (const patchroot::ServedFile& f : st.catalogue->files) st.byPatch[f.patch].push_back(&f);
  // The last patch is taken as the newest, which again relies on the catalogue's ascending order.
  st.newest = st.catalogue->patches.empty() ? 0 : st.catalogue->patches.back();

  if (json) {
    WriteJson(root, st, out);
  } else {
    WriteText(root, st, out);
  }
  return st.problems.empty() ? 0 : 1;
}

}  // namespace pack
