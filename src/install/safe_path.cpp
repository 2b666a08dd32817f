// The safe-name rule for received names: a name may only place things inside the game
// folder, on Windows and on POSIX alike.
#include "install/safe_path.h"

#include <cstddef>
#include <cstring>

namespace install {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Windows opens a device, not a file, for these names whatever extension follows, and
// it ignores blanks before the extension ("NUL .txt" is NUL as well).
bool IsReservedDeviceName(const char* component, size_t length) {
  size_t stem = 0;
  while (stem < length && component[stem] != '.') ++stem;
  while (stem > 0 && component[stem - 1] == ' ') --stem;
  char upper[4] = {};
  if (stem != 3 && stem != 4) return false;
  for (size_t i = 0; i < 3; ++i) upper[i] = Upper(component[i]);
  if (stem == 3) {
    return std::memcmp(upper, "CON", 3) == 0 || std::memcmp(upper, "PRN", 3) == 0 ||
           std::memcmp(upper, "AUX", 3) == 0 || std::memcmp(upper, "NUL", 3) == 0;
  }
  if (std::memcmp(upper, "COM", 3) != 0 && std::memcmp(upper, "LPT", 3) != 0) return false;
  return component[3] >= '1' && component[3] <= '9';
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
  // Bytes are checked one by one: no trail byte of a code page 949 character is a
  // separator or one of the characters below, so a Korean name never trips a rule.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    unsigned char c = *p;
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

}  // namespace install
