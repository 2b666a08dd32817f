// Writing and strict reading of the removal list.
#include "protocol/removal_list.h"

#include <algorithm>

#include "protocol/server_packets.h"

namespace protocol {

namespace {

// The list has no escapes, so a newline (0x0A) inside a name would end its line early; the control
// range covers it. The unsigned cast lets bytes from 0x80 up pass.
bool NameIsWritable(const std::string& name) {
  if (name.empty() || name.size() > kMaxFileNameText) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// Counts "\" only: "a\b\c" has depth 2, and a "/" adds nothing.
size_t Depth(const std::string& name) { return static_cast<size_t>(std::count(name.begin(), name.end(), '\\')); }

// Files before folders; files by name; folders deepest first, then by name.
bool Before(const Removal& a, const Removal& b) {
  if (a.folder != b.folder) return !a.folder;
  if (a.folder && Depth(a.name) != Depth(b.name)) return Depth(a.name) > Depth(b.name);
  return a.name < b.name;
}

bool Fail(const char** why, const char* text) {
  if (why != nullptr) *why = text;
  return false;
}

}  // namespace

// No removals give the magic line alone, so an empty result can only mean a refused name or a
// repeat.
std::string FormatRemovalList(std::vector<Removal> removals) {
  std::sort(removals.begin(), removals.end(), Before);
  std::string out(kRemovalMagic);
  for (size_t i = 0; i < removals.size(); ++i) {
    const Removal& r = removals[i];
    if (!NameIsWritable(r.name)) return {};
    // Equal entries are neighbours after the sort, so one look back finds them. A file and a
    // folder may share a name.
    if (i > 0 && removals[i - 1].folder == r.folder && removals[i - 1].name == r.name) return {};
    out += r.folder ? "d " : "f ";
    out += r.name;
    out += '\n';
  }
  return out;
}

// On failure removals still holds the entries read before the bad line; use it only after true.
bool ParseRemovalList(std::string_view text, std::vector<Removal>& removals, const char** why) {
  removals.clear();
  if (text.size() > kMaxRemovalListBytes) return Fail(why, "removal list too large");
  // substr cuts to what is there, so a text shorter than the magic compares unequal instead of
  // being read past its end.
  if (text.substr(0, kRemovalMagic.size()) != kRemovalMagic) return Fail(why, "not a removal list of this format");
  text.remove_prefix(kRemovalMagic.size());
  while (!text.empty()) {
    Removal r;
    if (text.size() < 2 || (text[0] != 'f' && text[0] != 'd') || text[1] != ' ') return Fail(why, "bad line");
    r.folder = text[0] == 'd';
    text.remove_prefix(2);
    size_t end = text.find('\n');
    if (end == std::string_view::npos) return Fail(why, "line without its end");
    r.name.assign(text.substr(0, end));
    text.remove_prefix(end + 1);
    if (!NameIsWritable(r.name)) return Fail(why, "bad name");
    // Before is false for equal entries, so comparing with the last one alone refuses both
    // disorder and repeats.
    if (!removals.empty() && !Before(removals.back(), r)) return Fail(why, "names out of order or twice");
    removals.push_back(std::move(r));
  }
  return true;
}

}  // namespace protocol
