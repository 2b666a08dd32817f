// Code page 949 as Windows decodes it: the encoding of every name and text on the wire
// and in a package. One rule for the server's loader, kespack and both clients: a byte
// pair is text only when code page 949 assigns a character to it, so a name that one of
// them accepts is a name Windows can open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace protocol {

// Whether lead and trail form a character of code page 949 (Unified Hangul Code): the
// 8,822 Hangul syllables of its extension (lead 0x81-0xC6, trail 0x41-0x5A, 0x61-0x7A,
// 0x81-0xFE as far as each row reaches) and the characters KS X 1001 assigns (lead and
// trail 0xA1-0xFE, with the rows' unassigned holes, rows 0xAD-0xAF and the user-defined
// rows 0xC9 and 0xFE left out). 17,048 pairs in all, as Windows and glibc decode them.
bool IsCp949Pair(uint8_t lead, uint8_t trail);

// The offset of the first byte that does not decode, or npos when the whole text does:
// bytes 0x00-0x7F stand alone, a byte 0x81-0xFE begins a two-byte character that
// IsCp949Pair accepts; 0x80 and 0xFF, a pair code page 949 does not assign and a lead
// byte at the end are not text.
size_t FirstMalformedCp949(std::string_view text);

inline bool IsWellFormedCp949(std::string_view text) { return FirstMalformedCp949(text) == std::string_view::npos; }

// The name as Windows compares file names, which ignores case: every character that has
// an upper-case form in code page 949 replaced by it, as CompareStringOrdinal's upper-casing
// (the NTFS upcase table) maps it. That covers ASCII a-z, the full-width Latin a-z, the
// small Roman numerals, Greek, Cyrillic and the Latin letters of KS X 1001 (æ, ð, ħ, ĳ,
// ŀ, ł, ø, œ, þ, ŧ, ŋ). No other code page 949 character has a partner of another case
// in code page 949, so two names are the same file on Windows exactly when these keys
// are equal. Text that does not decode is kept as it is from the first bad byte on.
std::string WindowsNameKey(std::string_view cp949);

}  // namespace protocol
