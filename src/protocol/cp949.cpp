// The pairs code page 949 assigns, and Windows' upper-casing of the ones with a case.
#include "protocol/cp949.h"

namespace protocol {

namespace {

bool InTrailRanges(uint8_t t) { return (t >= 0x41 && t <= 0x5A) || (t >= 0x61 && t <= 0x7A) || t >= 0x81; }

// The last trail byte of the Unified Hangul Code extension in a row (lead 0x81-0xC6): the
// rows below 0xA1 use every trail byte, the rows that share their lead with KS X 1001 stop
// before its trail bytes, and row 0xC6 ends after its 18th syllable.
uint8_t LastExtensionTrail(uint8_t lead) {
  if (lead <= 0xA0) return 0xFE;
  if (lead <= 0xC5) return 0xA0;
  return 0x52;
}

// KS X 1001's assigned trail bytes (0xA1-0xFE) of a row; rows not listed are full.
struct RowRange {
  uint8_t lead, first, last;
};
constexpr RowRange kSymbolRows[] = {
    {0xA2, 0xA1, 0xE7},  // up to the euro and registered signs code page 949 adds
    {0xA5, 0xA1, 0xAA}, {0xA5, 0xB0, 0xB9}, {0xA5, 0xC1, 0xD8}, {0xA5, 0xE1, 0xF8},  // Roman numerals, Greek
    {0xA6, 0xA1, 0xE4},                                                              // box drawing
    {0xA7, 0xA1, 0xEF},                                                              // units
    {0xA8, 0xA1, 0xA4}, {0xA8, 0xA6, 0xA6}, {0xA8, 0xA8, 0xAF}, {0xA8, 0xB1, 0xFE}, {0xAA, 0xA1, 0xF3},  // hiragana
    {0xAB, 0xA1, 0xF6},                                                                                  // katakana
    {0xAC, 0xA1, 0xC1}, {0xAC, 0xD1, 0xF1},                                                              // Cyrillic
};

bool InKsX1001(uint8_t lead, uint8_t trail) {
  if (lead < 0xA1 || trail < 0xA1 || trail > 0xFE) return false;
  if ((lead >= 0xAD && lead <= 0xAF) || lead == 0xC9 || lead == 0xFE) return false;
  bool listed = false;
  for (const RowRange& r : kSymbolRows) {
    if (r.lead != lead) continue;
    listed = true;
    if (trail >= r.first && trail <= r.last) return true;
  }
  return !listed;
}

// The upper-case form of a two-byte character, or 0 when it has none in code page 949.
uint16_t UpperPair(uint8_t lead, uint8_t trail) {
  auto pair = [](unsigned l, unsigned t) { return static_cast<uint16_t>(l << 8 | t); };
  switch (lead) {
    case 0xA3:  // full-width a-z
      if (trail >= 0xE1 && trail <= 0xFA) return pair(0xA3, trail - 0x20);
      break;
    case 0xA5:
      if (trail >= 0xA1 && trail <= 0xAA) return pair(0xA5, trail + 0x0F);  // small Roman numerals
      if (trail >= 0xE1 && trail <= 0xF8) return pair(0xA5, trail - 0x20);  // Greek
      break;
    case 0xA9:  // æ ð ħ ĳ ŀ ł ø œ þ ŧ ŋ (row 0xA8 holds their capitals; đ has none)
      if (trail == 0xA1) return pair(0xA8, 0xA1);
      if (trail == 0xA3) return pair(0xA8, 0xA2);
      if (trail == 0xA4 || trail == 0xA6 || (trail >= 0xA8 && trail <= 0xAB) || (trail >= 0xAD && trail <= 0xAF))
        return pair(0xA8, trail);
      break;
    case 0xAC:  // Cyrillic а-я and ё
      if (trail >= 0xD1 && trail <= 0xF1) return pair(0xAC, trail - 0x30);
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace

bool IsCp949Pair(uint8_t lead, uint8_t trail) {
  if (lead < 0x81 || lead > 0xFE) return false;
  if (lead <= 0xC6 && trail <= LastExtensionTrail(lead) && InTrailRanges(trail)) return true;
  return InKsX1001(lead, trail);
}

size_t FirstMalformedCp949(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) continue;
    if (i + 1 == text.size() || !IsCp949Pair(b, static_cast<uint8_t>(text[i + 1]))) return i;
    ++i;
  }
  return std::string_view::npos;
}

std::string WindowsNameKey(std::string_view cp949) {
  std::string key(cp949);
  for (size_t i = 0; i < key.size(); ++i) {
    auto b = static_cast<uint8_t>(key[i]);
    if (b < 0x80) {
      if (b >= 'a' && b <= 'z') key[i] = static_cast<char>(b - 0x20);
      continue;
    }
    if (i + 1 == key.size() || !IsCp949Pair(b, static_cast<uint8_t>(key[i + 1]))) break;
    if (uint16_t upper = UpperPair(b, static_cast<uint8_t>(key[i + 1]))) {
      key[i] = static_cast<char>(upper >> 8);
      key[i + 1] = static_cast<char>(upper & 0xFF);
    }
    ++i;
  }
  return key;
}

}  // namespace protocol
