// Bytes made safe to show on an operator's terminal or in a log: a name from a patch root
// or a package can hold anything, escape sequences included.
#pragma once

#include <string>
#include <string_view>

namespace server {

// text with every byte outside printable ASCII (0x20-0x7E) written as \xNN (two lower-case
// hex digits, as kespack shows bytes); code page 949 names show as escapes too, and nothing in the result can
// move a cursor, retitle a window or end a log line.
std::string Printable(std::string_view text);

}  // namespace server
