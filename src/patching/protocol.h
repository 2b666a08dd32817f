// The patch protocol's wire constants, client packet builders and server packet framing.
// The format is described in docs/protocol.md. All integers are little-endian; texts
// are code page 949 and carry their terminating NUL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>

class RingBuffer;
class StreamHandler;

enum Opcode : uint8_t {
  OP_END = 0,          // end of the patch run; never consumed
  OP_HELLO = 1,        // client: the patch request
  OP_RESUME = 2,       // client: resume offset of the announced file
  OP_FILE_ACK = 3,     // client: the file was received and installed
  OP_DONE_ACK = 4,     // client: took note of OP_PATCH_DONE
  OP_FILE_HEADER = 5,  // server: size, patch number, name (variable)
  OP_FILE_END = 6,     // server: all raw data of the file was sent
  OP_PATCH_DONE = 7,   // server: all patches were sent
  OP_NOTICE = 18,      // server: a text for the player (variable)
};

namespace protocol {

constexpr uint16_t kServerPort = 7431;
constexpr char kProtocolId[6] = {'p', 'a', 't', '0', '1', '\0'};

constexpr int kHelloSize = 15;
constexpr int kResumeSize = 5;
constexpr int kFileAckSize = 1;
constexpr int kDoneAckSize = 1;

constexpr int kVariableLength = -1;
// Fixed heads of the variable packets: opcode and u16 length, plus size and patch number.
constexpr int kVariableHead = 3;
constexpr int kFileHeaderHead = 11;
constexpr int kNoticeHead = 3;
// A file name on the wire, NUL included.
constexpr int kMaxNameBytes = 256;

// Receive ring capacity the client gives its stream; bounds every server packet.
constexpr int kReceiveRingCapacity = 10240;

// Little-endian helpers for the wire and for files.
inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

std::array<uint8_t, kHelloSize> BuildHello(int32_t patchNumber);
std::array<uint8_t, kResumeSize> BuildResume(uint32_t offset);
std::array<uint8_t, kFileAckSize> BuildFileAck();
std::array<uint8_t, kDoneAckSize> BuildDoneAck();

}  // namespace protocol

// Ordered map from server opcode to its total packet length, or kVariableLength when a
// u16 total length follows the opcode.
class PacketLengthTable {
 public:
  // Enters (or replaces) the length of an opcode.
  void Enter(int opcode, int length) { entries_[opcode] = length; }
  // Whether the opcode is present; if so its entry is stored in length.
  bool Lookup(int opcode, int& length) const;
  size_t Size() const { return entries_.size(); }
  const std::map<int, int>& Entries() const { return entries_; }

 private:
  std::map<int, int> entries_;
};

// Looks at the head of the receive ring and reports whether a whole server packet is
// ready, with its opcode and total length; consumes nothing.
//
// OP_END is ready with length 0. An opcode without a table entry, a variable packet that
// declares less than its fixed head, or a packet that can never fit the ring (the stream
// leaves one byte of the ring free, so anything longer than Capacity - 1) is traced and
// ends the run: endRequest.OnClose() queues OP_END and the head reports ready as OP_END,
// so the patch loop ends instead of waiting forever. Called only by the consuming thread.
bool PeekPacketHeader(RingBuffer& ring, const PacketLengthTable& table, StreamHandler& endRequest, uint8_t& opcode,
                      uint16_t& length);
