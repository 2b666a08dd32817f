/*
 * Builds the client's four fixed-size packets as arrays returned by value, each with its opcode in
 * byte 0 and any fields at the offsets named in protocol.h.
 */
#include "protocol/protocol.h"

#include <cstring>

namespace protocol {

std::array<uint8_t, kHelloSize> BuildHello(int32_t patchNumber) {
  std::array<uint8_t, kHelloSize> p{};
  p[0] = OP_HELLO;
  // sizeof counts the id's NUL, so six bytes fill offsets 1 to 6 and end right before the reserved
  // field at 7.
  std::memcpy(&p[kHelloIdAt], kProtocolId, sizeof kProtocolId);
  le::PutU32(&p[kHelloReservedAt], 0);
  le::PutU32(&p[kHelloPatchAt], static_cast<uint32_t>(patchNumber));
  return p;
}

std::array<uint8_t, kResumeSize> BuildResume(uint32_t offset) {
  std::array<uint8_t, kResumeSize> p{};
  p[0] = OP_RESUME;
  le::PutU32(&p[kResumeOffsetAt], offset);
  return p;
}

std::array<uint8_t, kFileAckSize> BuildFileAck() { return {OP_FILE_ACK}; }

std::array<uint8_t, kDoneAckSize> BuildDoneAck() { return {OP_DONE_ACK}; }

}  // namespace protocol
