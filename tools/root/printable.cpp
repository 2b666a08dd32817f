#include "root/printable.h"

#include <cstdint>

namespace patchroot {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void Escape(unsigned char b, std::string& out) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

// Code points that must not reach a terminal or a log line as themselves: controls (C0,
// DEL, C1), the marks and overrides that reorder text, and the line and paragraph separators.
bool Unsafe(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

// The length of the valid UTF-8 sequence at text[i] (its code point in cp), or 0.
size_t Utf8Sequence(std::string_view text, size_t i, uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  size_t length = 0;
  uint32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      shown += c;
    } else {
      Escape(b, shown);
    }
  }
  return shown;
}

std::string OperatorText(std::string_view cp949) {
  std::string shown;
  shown.reserve(cp949.size() * 3 / 2);
  for (size_t i = 0; i < cp949.size(); ++i) {
    const auto b = static_cast<unsigned char>(cp949[i]);
    if (b >= 0x20 && b < 0x7F) {
      shown += cp949[i];
      continue;
    }
    const auto t = i + 1 < cp949.size() ? static_cast<unsigned char>(cp949[i + 1]) : 0;
    const bool pair =
        b >= 0x81 && b <= 0xFE && ((t >= 0x41 && t <= 0x5A) || (t >= 0x61 && t <= 0x7A) || (t >= 0x81 && t <= 0xFE));
    if (!pair) {
      Escape(b, shown);
      continue;
    }
    // A pair by its structure: it stands for one character, or both bytes show as escapes.
    const size_t before = shown.size();
    uint32_t cp = 0;
    if (!Cp949PairToUtf8(b, t, shown) || Utf8Sequence(shown, before, cp) != shown.size() - before || Unsafe(cp)) {
      shown.resize(before);
      Escape(b, shown);
      Escape(t, shown);
    }
    ++i;
  }
  return shown;
}

std::string SafeText(std::string_view utf8) {
  std::string shown;
  shown.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    uint32_t cp = 0;
    const size_t length = Utf8Sequence(utf8, i, cp);
    if (length == 0 || Unsafe(cp)) {
      Escape(static_cast<unsigned char>(utf8[i]), shown);
      ++i;
      continue;
    }
    shown.append(utf8.substr(i, length));
    i += length;
  }
  return shown;
}

std::string HexBytes(std::string_view bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

}  // namespace patchroot
