// The safe-name rule for received names: a name may only place things inside the game
// folder, on Windows and on POSIX alike.
#include "protocol/name_rule.h"

#include <cstddef>
#include <cstring>
#include <string_view>

#include "protocol/cp949.h"

namespace protocol {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Windows opens a device, not a file, for these names whatever extension follows, and
// it ignores blanks before the extension ("NUL .txt" is NUL as well). COM and LPT take a
// digit 0-9 or a superscript one, two or three: in code page 949 (two bytes each) and in
// the Windows ANSI code page (one byte), which the Windows build may be run under.
bool IsReservedDeviceName(const char* component, size_t length) {
  size_t stem = 0;
  while (stem < length && component[stem] != '.') ++stem;
  while (stem > 0 && component[stem - 1] == ' ') --stem;
  char upper[8] = {};
  if (stem < 3 || stem > 7) return false;
  for (size_t i = 0; i < stem; ++i) upper[i] = Upper(component[i]);
  std::string_view word(upper, stem);
  if (word == "CON" || word == "PRN" || word == "AUX" || word == "NUL" || word == "CONIN$" || word == "CONOUT$") {
    return true;
  }
  std::string_view prefix = word.substr(0, 3);
  if (prefix != "COM" && prefix != "LPT") return false;
  std::string_view number = word.substr(3);
  if (number.size() == 1) {
    char c = number[0];
    return (c >= '0' && c <= '9') || c == '\xB9' || c == '\xB2' || c == '\xB3';
  }
  return number == "\xA9\xF6" || number == "\xA9\xF7" || number == "\xA9\xF8";
}

// A code page 949 character: one byte below 0x80, or a pair that code page 949 assigns a
// character to (protocol::IsCp949Pair). Returns the character's length at p, 0 when p
// starts none. Windows' path functions read a lead byte without its trail as part of
// something else ("NUL" + 0x81 is NUL, ".." + 0x81 the parent folder), and its ANSI file
// functions turn an unassigned pair into another name, so such a name is refused.
size_t CharacterLength(const unsigned char* p) {
  if (p[0] < 0x80) return 1;
  return p[1] != 0 && protocol::IsCp949Pair(p[0], p[1]) ? 2 : 0;
}

bool Refuse(const char** reason, const char* why) {
  if (reason != nullptr) *reason = why;
  return false;
}

}  // namespace

bool IsSafeRelativePath(const char* name, const char** reason) {
  if (name == nullptr || name[0] == '\0') return Refuse(reason, "empty name");
  // A leading separator covers "/etc", "\\server\share", "\\?\" and "\\.\" device paths.
  if (IsSeparator(name[0])) return Refuse(reason, "absolute path");
  if (((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) && name[1] == ':') {
    return Refuse(reason, "drive letter");
  }
  // Characters are checked one by one: no trail byte of a code page 949 character is a
  // separator or one of the characters below, so a Korean name never trips a rule.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0;) {
    size_t length = CharacterLength(p);
    if (length == 0) return Refuse(reason, "not code page 949");
    unsigned char c = *p;
    p += length;
    if (length == 2) continue;
    if (c < 0x20 || c == 0x7F) return Refuse(reason, "control character");
    if (c == ':') return Refuse(reason, "colon");
    if (std::strchr("<>\"|?*", c) != nullptr) return Refuse(reason, "forbidden character");
  }
  const char* component = name;
  for (;;) {
    size_t length = 0;
    while (component[length] != '\0' && !IsSeparator(component[length])) ++length;
    if (length == 0) return Refuse(reason, "empty component");
    if ((length == 1 && component[0] == '.') || (length == 2 && component[0] == '.' && component[1] == '.')) {
      return Refuse(reason, "dot component");
    }
    char last = component[length - 1];
    if (last == '.' || last == ' ') return Refuse(reason, "trailing dot or blank");
    if (IsReservedDeviceName(component, length)) return Refuse(reason, "reserved device name");
    if (component[length] == '\0') return true;
    component += length + 1;
  }
}

}  // namespace protocol
