// POSIX: names on disk are bytes in the locale's encoding; iconv converts.
#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdint>

#include "encoding.h"
#include "text.h"

namespace pack {

namespace {

std::string& Codeset() {
  static std::string codeset = "UTF-8";
  return codeset;
}

// Converts in from one charset to another; false with failedAt at the first byte that
// does not convert (or the end, for a character cut short), or with unsupported set when
// iconv knows no such conversion.
bool Iconv(const char* to, const char* from, std::string_view in, std::string& out, size_t& failedAt,
           bool* unsupported = nullptr) {
  out.clear();
  failedAt = 0;
  if (unsupported) *unsupported = false;
  if (in.empty()) return true;
  iconv_t cd = iconv_open(to, from);
  if (reinterpret_cast<std::intptr_t>(cd) == -1) {  // iconv_open's (iconv_t)-1
    if (unsupported) *unsupported = true;
    return false;
  }
  std::string buffer(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char* dst = buffer.data();
  size_t dstLeft = buffer.size();
  bool ok = true;
  while (srcLeft > 0) {
    if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) {
      size_t used = static_cast<size_t>(dst - buffer.data());
      buffer.resize(buffer.size() * 2);
      dst = buffer.data() + used;
      dstLeft = buffer.size() - used;
      continue;
    }
    ok = false;
    break;
  }
  if (ok && iconv(cd, nullptr, nullptr, &dst, &dstLeft) == static_cast<size_t>(-1)) ok = false;
  failedAt = static_cast<size_t>(src - in.data());
  iconv_close(cd);
  if (!ok) return false;
  buffer.resize(static_cast<size_t>(dst - buffer.data()));
  out = std::move(buffer);
  return true;
}

}  // namespace

void UseOperatorLocale() {
  std::setlocale(LC_ALL, "");
  std::string codeset = nl_langinfo(CODESET);
  if (codeset.empty() || codeset == "ANSI_X3.4-1968" || codeset == "ASCII" || codeset == "US-ASCII") codeset = "UTF-8";
  Codeset() = codeset;
}

bool LocaleIsUtf8() {
  const std::string& c = Codeset();
  return c == "UTF-8" || c == "utf8" || c == "UTF8" || c == "utf-8";
}

bool Cp949Name(const std::filesystem::path& component, bool asIs, std::string& out, std::string& why, bool* composed) {
  std::string bytes = component.native();
  if (asIs) {
    out = bytes;
    return true;
  }
  if (LocaleIsUtf8() && ComposeHangulUtf8(bytes) && composed != nullptr) *composed = true;
  size_t failedAt = 0;
  bool unsupported = false;
  if (!Iconv("CP949", Codeset().c_str(), bytes, out, failedAt, &unsupported)) {
    if (unsupported) {
      why = "names in the locale's encoding " + Codeset() + " cannot be converted to code page 949 here";
      return false;
    }
    why = DescribeCharacterAt(bytes, failedAt, LocaleIsUtf8(), Codeset()) + " cannot be written in code page 949";
    return false;
  }
  // iconv may drop a character instead of failing on it (glibc does so with Unicode tag
  // characters): the name is taken only when it converts back to itself.
  std::string back;
  if (!Iconv(Codeset().c_str(), "CP949", out, back, failedAt) || back != bytes) {
    size_t at = 0;
    while (at < back.size() && at < bytes.size() && back[at] == bytes[at]) ++at;
    why = DescribeCharacterAt(bytes, std::min(at, bytes.size() - 1), LocaleIsUtf8(), Codeset()) +
          " is dropped on the way to code page 949, so the name would not convert back to itself";
    return false;
  }
  return true;
}

bool PathOfCp949(std::string_view cp949, std::filesystem::path& out) {
  std::string native;
  size_t failedAt = 0;
  if (!Iconv(Codeset().c_str(), "CP949", cp949, native, failedAt)) return false;
  out = std::filesystem::path(native);
  return true;
}

bool Cp949ToTerminal(std::string_view cp949, std::string& out) {
  size_t failedAt = 0;
  return Iconv(Codeset().c_str(), "CP949", cp949, out, failedAt);
}

bool Cp949ToUtf8(std::string_view cp949, std::string& out) {
  size_t failedAt = 0;
  return Iconv("UTF-8", "CP949", cp949, out, failedAt);
}

bool Utf8ToCp949(std::string_view utf8, std::string& out, size_t& failedAt) {
  return Iconv("CP949", "UTF-8", utf8, out, failedAt);
}

std::string TerminalPath(const std::filesystem::path& path) { return path.native(); }

}  // namespace pack
