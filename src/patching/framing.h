// Framing of the server's packets in the receive ring: the length table the client
// fills at the start of a run, and the look at the ring's head that tells whether a
// whole packet is there. The packets themselves are defined in protocol/protocol.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "protocol/protocol.h"

class RingBuffer;
class StreamHandler;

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
