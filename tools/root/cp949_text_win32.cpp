// Code page 949 to UTF-8 by the system's own tables.
#include <windows.h>

#include "root/printable.h"

namespace patchroot {

bool Cp949PairToUtf8(unsigned char lead, unsigned char trail, std::string& out) {
  const char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
  wchar_t wide[2];
  // MB_ERR_INVALID_CHARS makes an invalid pair fail instead of giving a substitute character. Two
  // units would mean two single-byte characters, as for 'A' and 'B', so only one unit is accepted.
  const int units = ::MultiByteToWideChar(949, MB_ERR_INVALID_CHARS, in, 2, wide, 2);
  if (units != 1) return false;
  char converted[8];
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide, units, converted, sizeof converted, nullptr, nullptr);
  if (length <= 0) return false;
  out.append(converted, static_cast<size_t>(length));
  return true;
}

}  // namespace patchroot
