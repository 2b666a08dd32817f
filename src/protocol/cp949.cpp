#include "protocol/cp949.h"

#include <cstdint>

namespace protocol {

namespace {

bool IsLead(uint8_t b) { return b >= 0x81 && b <= 0xFE; }
bool IsTrail(uint8_t b) { return (b >= 0x41 && b <= 0x5A) || (b >= 0x61 && b <= 0x7A) || (b >= 0x81 && b <= 0xFE); }

}  // namespace

size_t FirstMalformedCp949(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) continue;
    if (!IsLead(b) || i + 1 == text.size() || !IsTrail(static_cast<uint8_t>(text[i + 1]))) return i;
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace protocol
