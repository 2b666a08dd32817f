/*
 * Turns the server's packets into bytes and back. A variable packet is sized first and
 * zero-filled, then the Put functions write its head and the text is copied behind it; the readers
 * take the fields from the same offsets. Readers get bare pointers and check no size, so the
 * caller must already hold the whole head or packet.
 */
#include "protocol/server_packets.h"

#include <cstring>

namespace protocol {

std::vector<uint8_t> BuildFileHeader(uint32_t size, int32_t patchNumber, std::string_view name) {
  if (name.empty() || name.size() > kMaxFileNameText || name.find('\0') != std::string_view::npos) return {};
  // The 1 is the NUL, which the zero fill supplies. A 5-byte name gives 11 + 5 + 1 = 17; the
  // longest, 255 bytes, gives 267, well within the u16.
  size_t length = kFileHeaderHead + name.size() + 1;
  std::vector<uint8_t> p(length, 0);
  PutFileHeaderHead(p.data(), static_cast<uint16_t>(length), size, patchNumber);
  std::memcpy(&p[kFileHeaderHead], name.data(), name.size());
  return p;
}

std::vector<uint8_t> BuildNotice(std::string_view text) {
  if (text.size() > kMaxNoticeText) return {};
  size_t length = kNoticeHead + text.size() + 1;
  std::vector<uint8_t> p(length, 0);
  PutVariableHead(p.data(), OP_NOTICE, static_cast<uint16_t>(length));
  // An empty view may have a null data pointer, which memcpy must not get even for zero bytes.
  if (!text.empty()) std::memcpy(&p[kNoticeHead], text.data(), text.size());
  return p;
}

std::array<uint8_t, kFileEndSize> BuildFileEnd() { return {OP_FILE_END}; }

std::array<uint8_t, kPatchDoneSize> BuildPatchDone() { return {OP_PATCH_DONE}; }

uint16_t ReadDeclaredLength(const uint8_t* head) { return le::GetU16(&head[kLengthAt]); }

FileHeaderHead ReadFileHeaderHead(const uint8_t* head) {
  FileHeaderHead h;
  h.length = ReadDeclaredLength(head);
  h.size = le::GetU32(&head[kFileSizeAt]);
  h.patchNumber = static_cast<int32_t>(le::GetU32(&head[kFilePatchAt]));
  return h;
}

// Widened to int before subtracting, so a declared length of 5 gives -6 and not a huge unsigned
// count.
int FileNameBytes(uint16_t declaredLength) { return int{declaredLength} - kFileHeaderHead; }

int NoticeTextBytes(uint16_t declaredLength) { return int{declaredLength} - kNoticeHead; }

void PutVariableHead(uint8_t* head, uint8_t opcode, uint16_t length) {
  head[0] = opcode;
  le::PutU16(&head[kLengthAt], length);
}

void PutFileHeaderHead(uint8_t* head, uint16_t length, uint32_t size, int32_t patchNumber) {
  PutVariableHead(head, OP_FILE_HEADER, length);
  le::PutU32(&head[kFileSizeAt], size);
  le::PutU32(&head[kFilePatchAt], static_cast<uint32_t>(patchNumber));
}

uint32_t ReadResumeOffset(const uint8_t* bytes) { return le::GetU32(&bytes[kResumeOffsetAt]); }

HelloCheck ParseHello(const uint8_t* bytes, int32_t& patchNumber) {
  if (bytes[0] != OP_HELLO) return HelloCheck::WrongOpcode;
  // The comparison includes the id's NUL, so a longer id with the same start fails too.
  // patchNumber is left untouched unless the result is Ok.
  if (std::memcmp(&bytes[kHelloIdAt], kProtocolId, sizeof kProtocolId) != 0) return HelloCheck::WrongProtocolId;
  patchNumber = static_cast<int32_t>(le::GetU32(&bytes[kHelloPatchAt]));
  return HelloCheck::Ok;
}

}  // namespace protocol
