/*
 * Turns the unread bytes at the ring's head into a verdict of wait, packet ready or run over. The
 * table supplies a length or the marker for a length carried in the packet, and that length is
 * tested against the packet's head and the ring before the bytes present are counted.
 */
#include "patching/framing.h"

#include "net/ring_buffer.h"
#include "net/stream_handler.h"
#include "protocol/server_packets.h"
#include "ui/trace.h"

bool PacketLengthTable::Lookup(int opcode, int& length) const {
  auto it = entries_.find(opcode);
  if (it == entries_.end()) return false;
  length = it->second;
  return true;
}

namespace {

int FixedHead(uint8_t opcode) {
  switch (opcode) {
    case OP_FILE_HEADER:
      return protocol::kFileHeaderHead;
    case OP_NOTICE:
      return protocol::kNoticeHead;
    default:
      return protocol::kVariableHead;
  }
}

bool EndRun(StreamHandler& endRequest, uint8_t& opcode, uint16_t& length) {
  endRequest.OnClose();
  opcode = OP_END;
  length = 0;
  return true;
}

}  // namespace

bool PeekPacketHeader(RingBuffer& ring, const PacketLengthTable& table, StreamHandler& endRequest, uint8_t& opcode,
                      uint16_t& length) {
  opcode = 0;
  length = 0;
  if (ring.Used() < 1) return false;
  uint8_t head[protocol::kVariableHead];
  ring.Peek(1, head);
  if (head[0] == OP_END) return true;

  int entry = 0;
  if (!table.Lookup(head[0], entry)) {
    TraceHook("알수 없는 헤더 %d", head[0]);
    return EndRun(endRequest, opcode, length);
  }
  int declared = entry;
  if (entry == protocol::kVariableLength) {
    if (!ring.Peek(protocol::kVariableHead, head)) return false;
    declared = protocol::ReadDeclaredLength(head);
    // A declared length of 0 would otherwise pass the count below at once and be reported as a
    // ready packet without bytes.
    if (declared < FixedHead(head[0])) {
      TraceHook("malformed packet %d: length %d below its head of %d", head[0], declared, FixedHead(head[0]));
      return EndRun(endRequest, opcode, length);
    }
  }
  int capacity = ring.Capacity();
  // This must precede the wait below, which could never end for such a packet: with a capacity of
  // 1000, 999 is the longest accepted.
  if (declared > capacity - 1) {
    TraceHook("패킷 크기가 패킷 큐 용량보다 큽니다 (큐 용량 %d, 패킷 크기 %d)", capacity, declared);
    return EndRun(endRequest, opcode, length);
  }
  if (ring.Used() < declared) return false;
  opcode = head[0];
  length = static_cast<uint16_t>(declared);
  return true;
}
