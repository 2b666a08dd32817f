// Windows: names are wide; the console shows its output code page. Code page 949 is
// converted with the system's tables, never with a best-fit stand-in.
#include <windows.h>

#include <clocale>

#include "encoding.h"
#include "text.h"

namespace pack {

namespace {

constexpr UINT kCp949 = 949;

// The first call measures, the second converts. Invalid bytes fail instead of being replaced.
// Empty input returns early because the API reports a length of 0 as an error.
bool ToWide(UINT codePage, std::string_view in, std::wstring& out) {
  out.clear();
  if (in.empty()) return true;
  int n = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), nullptr, 0);
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  return MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), out.data(), n) ==
         n;
}

bool FromWide(UINT codePage, std::wstring_view in, std::string& out) {
  out.clear();
  if (in.empty()) return true;
  // For UTF-8 the API rejects both the best-fit flag and the used-default pointer, so they are
  // left out. CP_ACP needs the second test because the ANSI code page can itself be UTF-8.
  bool utf8 = codePage == CP_UTF8 || (codePage == CP_ACP && GetACP() == CP_UTF8);
  BOOL usedDefault = FALSE;
  DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
  int n = WideCharToMultiByte(codePage, flags, in.data(), static_cast<int>(in.size()), nullptr, 0, nullptr,
                              utf8 ? nullptr : &usedDefault);
  // A character the code page lacks would turn into its default character and still count as
  // success; usedDefault makes that a failure.
  if (n <= 0 || usedDefault) return false;
  out.resize(static_cast<size_t>(n));
  return WideCharToMultiByte(codePage, flags, in.data(), static_cast<int>(in.size()), out.data(), n, nullptr,
                             utf8 ? nullptr : &usedDefault) == n &&
         !usedDefault;
}

// The first wide character (a surrogate pair counts as one) that code page 949 cannot
// hold, as UTF-8.
std::string FirstUnwritable(std::wstring_view wide) {
  for (size_t i = 0; i < wide.size(); ++i) {
    // A high surrogate is tested together with the unit after it, since half a pair has no meaning
    // alone.
    size_t length = (wide[i] >= 0xD800 && wide[i] < 0xDC00 && i + 1 < wide.size()) ? 2 : 1;
    std::string ignored, utf8;
    if (!FromWide(kCp949, wide.substr(i, length), ignored)) {
      FromWide(CP_UTF8, wide.substr(i, length), utf8);
      return DescribeCharacterAt(utf8, 0, true, "UTF-8");
    }
    i += length - 1;
  }
  return "a character";
}

}  // namespace

// The conversions below get their code pages from Win32 and do not depend on this call.
void UseOperatorLocale() { std::setlocale(LC_ALL, ""); }

bool LocaleIsUtf8() { return GetConsoleOutputCP() == CP_UTF8; }

bool Cp949Name(const std::filesystem::path& component, bool asIs, std::string& out, std::string& why, bool* composed) {
  std::wstring wide = component.native();
  if (asIs) {
    // The bytes of the name in the system's ANSI code page, which is 949 on Korean Windows.
    if (FromWide(CP_ACP, wide, out)) return true;
    why = FirstUnwritable(wide) + " cannot be written in the system's code page";
    return false;
  }
  // Only ever sets *composed to true, so the caller must clear it beforehand.
  if (ComposeHangul(wide) && composed != nullptr) *composed = true;
  if (FromWide(kCp949, wide, out)) return true;
  why = FirstUnwritable(wide) + " cannot be written in code page 949";
  return false;
}

bool PathOfCp949(std::string_view cp949, std::filesystem::path& out) {
  std::wstring wide;
  if (!ToWide(kCp949, cp949, wide)) return false;
  out = std::filesystem::path(wide);
  return true;
}

bool Cp949ToTerminal(std::string_view cp949, std::string& out) {
  std::wstring wide;
  UINT console = GetConsoleOutputCP();
  // GetConsoleOutputCP gives 0 when the process has no console; the ANSI code page then takes its
  // place.
  if (console == 0) console = GetACP();
  return ToWide(kCp949, cp949, wide) && FromWide(console, wide, out);
}

bool Cp949ToUtf8(std::string_view cp949, std::string& out) {
  std::wstring wide;
  return ToWide(kCp949, cp949, wide) && FromWide(CP_UTF8, wide, out);
}

bool Utf8ToCp949(std::string_view utf8, std::string& out, size_t& failedAt) {
  std::wstring wide;
  failedAt = 0;
  // The whole text is tried at once; the slower search runs only to locate a failure.
  if (ToWide(CP_UTF8, utf8, wide) && FromWide(kCp949, wide, out)) return true;
  // Find the first character that fails, one at a time.
  size_t at = 0;
  while (at < utf8.size()) {
    size_t length = Utf8SequenceLength(utf8, at);
    std::string ignored;
    // A length of 0 has to stop the loop, as at would no longer advance. For U+AC00 followed by an
    // emoji, the first 3 bytes convert and failedAt is 3.
    if (length == 0 || !ToWide(CP_UTF8, utf8.substr(at, length), wide) || !FromWide(kCp949, wide, ignored)) break;
    at += length;
  }
  failedAt = at;
  return false;
}

std::string TerminalPath(const std::filesystem::path& path) {
  std::string out;
  UINT console = GetConsoleOutputCP();
  if (console == 0) console = GetACP();
  if (FromWide(console, path.native(), out)) return out;
  // Falls back to UTF-8 so that a path the console cannot show still yields text for a message.
  FromWide(CP_UTF8, path.native(), out);
  return out;
}

}  // namespace pack
