// Bytes made safe to show on an operator's terminal or in a log: a name from a patch root
// or a package can hold anything, escape sequences included.
#pragma once

#include <string>
#include <string_view>

namespace patchroot {

// text with every byte outside printable ASCII (0x20-0x7E) written as \xNN (two lower-case
// hex digits, as kespack shows bytes); code page 949 names show as escapes too, and nothing in the result can
// move a cursor, retitle a window or end a log line.
std::string Printable(std::string_view text);

// A code page 949 name (a wire name, a name in a patch root) as UTF-8 for an operator:
// each character converted, and \xNN for every byte that stands for no character, for a
// control character, or for a character that could reorder or break the line.
std::string OperatorText(std::string_view cp949);

// UTF-8 text kept as it is where it is valid and safe to show (no control characters, no
// direction overrides, no line separators); every other byte written as \xNN. Applied to
// whole log lines: what OperatorText and Printable made passes through unchanged.
std::string SafeText(std::string_view utf8);

// The bytes as lower-case hex, two digits a byte ("b5a5"): the raw name beside its text.
std::string HexBytes(std::string_view bytes);

// Converts one two-byte character of code page 949 to UTF-8, appended to out; false (out
// unchanged) when the pair stands for no character. Per platform.
bool Cp949PairToUtf8(unsigned char lead, unsigned char trail, std::string& out);

}  // namespace patchroot
