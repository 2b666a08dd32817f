#include "protocol/server_packets.h"

#include <cstring>

namespace protocol {

std::vector<uint8_t> BuildFileHeader(uint32_t size, int32_t patchNumber, std::string_view name) {
  if (name.empty() || name.size() > kMaxFileNameText || name.find('\0') != std::string_view::npos) return {};
  size_t length = kFileHeaderHead + name.size() + 1;
  std::vector<uint8_t> p(length, 0);
  p[0] = OP_FILE_HEADER;
  le::PutU16(&p[1], static_cast<uint16_t>(length));
  le::PutU32(&p[3], size);
  le::PutU32(&p[7], static_cast<uint32_t>(patchNumber));
  std::memcpy(&p[kFileHeaderHead], name.data(), name.size());
  return p;
}

std::vector<uint8_t> BuildNotice(std::string_view text) {
  if (text.size() > kMaxNoticeText) return {};
  size_t length = kNoticeHead + text.size() + 1;
  std::vector<uint8_t> p(length, 0);
  p[0] = OP_NOTICE;
  le::PutU16(&p[1], static_cast<uint16_t>(length));
  if (!text.empty()) std::memcpy(&p[kNoticeHead], text.data(), text.size());
  return p;
}

std::array<uint8_t, kFileEndSize> BuildFileEnd() { return {OP_FILE_END}; }

std::array<uint8_t, kPatchDoneSize> BuildPatchDone() { return {OP_PATCH_DONE}; }

HelloCheck ParseHello(const uint8_t* bytes, int32_t& patchNumber) {
  if (bytes[0] != OP_HELLO) return HelloCheck::WrongOpcode;
  if (std::memcmp(&bytes[1], kProtocolId, sizeof kProtocolId) != 0) return HelloCheck::WrongProtocolId;
  patchNumber = static_cast<int32_t>(le::GetU32(&bytes[11]));
  return HelloCheck::Ok;
}

}  // namespace protocol
