// Names and texts between the operator's machine and the players'. Packages, patch roots
// and the wire carry code page 949; an operator's file system and terminal use the
// locale's encoding (UTF-8 on a usual Linux), a notice file is written in UTF-8. The
// platform files do the conversion: iconv on POSIX, the Win32 code page functions on
// Windows, where file names are wide and consoles have their own code page.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace pack {

// Takes the locale of the environment (LANG, LC_ALL, ...). Called once by main; without
// it every conversion works as in a UTF-8 locale.
void UseOperatorLocale();

// Whether text shown on the terminal and names on disk are UTF-8. The C locale counts as
// UTF-8: Linux file names are UTF-8 unless the locale says otherwise.
bool LocaleIsUtf8();

// One name of a path (a single component) as code page 949 bytes. False with why set when
// a character cannot be written in code page 949 (why names the character), or when the
// bytes do not convert back to the same name (glibc drops Unicode tag characters, so two
// names could become one). Hangul in decomposed form (NFD) is composed first, and
// *composed (when given) set. asIs: the bytes stored on disk are taken as they are (a tree
// already named in code page 949); they must decode as code page 949.
bool Cp949Name(const std::filesystem::path& component, bool asIs, std::string& out, std::string& why,
               bool* composed = nullptr);

// The file system's spelling of a code page 949 name (one component or several with "/"
// between them); false when it is not well-formed code page 949 or the locale cannot hold
// it.
bool PathOfCp949(std::string_view cp949, std::filesystem::path& out);

// Code page 949 text for the terminal; false when it does not convert.
bool Cp949ToTerminal(std::string_view cp949, std::string& out);
bool Cp949ToUtf8(std::string_view cp949, std::string& out);

// UTF-8 text as code page 949; false with failedAt the offset of the first byte that is
// not well-formed UTF-8 or whose character code page 949 cannot hold.
bool Utf8ToCp949(std::string_view utf8, std::string& out, size_t& failedAt);

// A path as the terminal shows it (its bytes in the locale's encoding).
std::string TerminalPath(const std::filesystem::path& path);

}  // namespace pack
