// Whether bytes are well-formed code page 949: the encoding of every name and text on the
// wire and in a package. A check of the byte structure only (which lead and trail bytes
// may pair), not of whether a pair stands for an assigned character.
#pragma once

#include <cstddef>
#include <string_view>

namespace protocol {

// The offset of the first byte that breaks the structure, or npos when text is well formed:
// bytes 0x00-0x7F stand alone, a lead byte 0x81-0xFE takes one trail byte 0x41-0x5A,
// 0x61-0x7A or 0x81-0xFE; 0x80 and 0xFF, a lone trail byte and a lead byte at the end or
// before anything else are malformed.
size_t FirstMalformedCp949(std::string_view text);

inline bool IsWellFormedCp949(std::string_view text) { return FirstMalformedCp949(text) == std::string_view::npos; }

}  // namespace protocol
