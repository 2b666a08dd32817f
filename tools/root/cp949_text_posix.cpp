// Code page 949 to UTF-8 by iconv (glibc's CP949 is Windows' code page 949, UHC).
#include <iconv.h>

#include <cstdint>

#include "root/printable.h"

namespace patchroot {

namespace {

// iconv_open fails with (iconv_t)-1, read back as the integer it was made from.
bool Opened(iconv_t handle) { return reinterpret_cast<std::intptr_t>(handle) != -1; }

// One converter per thread, opened once and closed with the thread: iconv keeps state and
// is no thread's to share.
struct Converter {
  iconv_t handle = iconv_open("UTF-8", "CP949");
  Converter() = default;
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter() {
    if (Opened(handle)) iconv_close(handle);
  }
};

}  // namespace

bool Cp949PairToUtf8(unsigned char lead, unsigned char trail, std::string& out) {
  thread_local Converter held;
  iconv_t converter = held.handle;
  if (!Opened(converter)) return false;
  char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
  char converted[8];
  char* from = in;
  size_t fromLeft = sizeof in;
  char* to = converted;
  size_t toLeft = sizeof converted;
  iconv(converter, nullptr, nullptr, nullptr, nullptr);
  if (iconv(converter, &from, &fromLeft, &to, &toLeft) == static_cast<size_t>(-1) || fromLeft != 0) return false;
  out.append(converted, static_cast<size_t>(to - converted));
  return true;
}

}  // namespace patchroot
