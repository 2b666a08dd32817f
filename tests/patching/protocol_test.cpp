// Client packet builders byte for byte, the length table, and the framing of server
// packets at the head of the receive ring.
#include "patching/framing.h"
#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/ring_buffer.h"
#include "net/stream_handler.h"
#include "support/trace_capture.h"

namespace {

// Checks the bytes the client sends and how the next server packet is recognised in the receive
// ring. PeekPacketHeader takes the opcode at the ring's head, finds its length through a
// PacketLengthTable and reports both, or calls OnClose on the handler when the head can never
// become a packet. EndCounter is that handler: its count tells a refusal from a plain end opcode,
// since both come out as ready with opcode 0.
class EndCounter : public StreamHandler {
 public:
  void OnClose() override { ++closes; }
  int closes = 0;
};

// A positive entry is the whole packet length, opcode included; -1 means the length follows the
// opcode as two little-endian bytes. Opcode 0 has no entry, yet framing accepts it.
PacketLengthTable ClientTable() {
  PacketLengthTable t;
  t.Enter(OP_FILE_HEADER, -1);
  t.Enter(OP_FILE_END, 1);
  t.Enter(OP_PATCH_DONE, 1);
  t.Enter(OP_NOTICE, -1);
  return t;
}

TEST(ClientPackets, AreBuiltByteForByte) {
  auto hello = protocol::BuildHello(37);
  EXPECT_EQ(
      std::vector<uint8_t>(hello.begin(), hello.end()),
      (std::vector<uint8_t>{0x01, 0x70, 0x61, 0x74, 0x30, 0x31, 0x00, 0x00, 0x00, 0x00, 0x00, 0x25, 0x00, 0x00, 0x00}));
  auto resume = protocol::BuildResume(1000);
  EXPECT_EQ(std::vector<uint8_t>(resume.begin(), resume.end()), (std::vector<uint8_t>{0x02, 0xE8, 0x03, 0x00, 0x00}));
  // The number is a signed 32-bit value at offset 11, low byte first: -2 becomes FE FF FF FF.
  auto negative = protocol::BuildHello(-2);
  EXPECT_EQ(negative[11], 0xFE);
  EXPECT_EQ(negative[14], 0xFF);
  EXPECT_EQ(protocol::BuildFileAck()[0], 3);
  EXPECT_EQ(protocol::BuildDoneAck()[0], 4);
}

TEST(PacketLengthTable, HoldsTheFourEntriesAndReplacesOnReEntry) {
  PacketLengthTable t = ClientTable();
  EXPECT_EQ(t.Size(), 4u);
  int len = 99;
  EXPECT_TRUE(t.Lookup(OP_NOTICE, len));
  EXPECT_EQ(len, -1);
  for (int absent : {0, 1, 2, 3, 4, 8, 255}) EXPECT_FALSE(t.Lookup(absent, len)) << absent;
  // Re-entry overwrites the old length 1 in place, so the size stays 4.
  t.Enter(OP_FILE_END, 7);
  EXPECT_TRUE(t.Lookup(OP_FILE_END, len));
  EXPECT_EQ(len, 7);
  EXPECT_EQ(t.Size(), 4u);
}

struct FramingCase {
  const char* what;
  std::vector<uint8_t> ring;
  bool ready;
  int opcode;
  int length;
  int closes;         // end requests made
  const char* trace;  // expected trace, or null for none
};

TEST(PeekPacketHeader, FramesTheHeadOfTheRing) {
  std::vector<uint8_t> big = {0x12, 0x01, 0x28};    // declares 10,241
  std::vector<uint8_t> exact = {0x12, 0x00, 0x28};  // declares 10,240: can never fit beside the free byte
  // Not ready means wait for more bytes, with opcode and length 0. In the little-endian row 00 01
  // is 256, so 4 bytes are too few; read the other way it would be 1. The two oversized rows hold
  // just three bytes: they are refused from the declared length alone, because waiting for the
  // rest would never end.
  const FramingCase cases[] = {
      {"empty ring", {}, false, 0, 0, 0, nullptr},
      {"OP_END", {0x00}, true, 0, 0, 0, nullptr},
      {"OP_FILE_END", {0x06}, true, 6, 1, 0, nullptr},
      {"OP_PATCH_DONE then more", {0x07, 0x06}, true, 7, 1, 0, nullptr},
      {"variable with 2 bytes", {0x12, 0x05}, false, 0, 0, 0, nullptr},
      {"whole notice A", {0x12, 0x05, 0x00, 0x41, 0x00}, true, 18, 5, 0, nullptr},
      {"5 of 6 bytes", {0x12, 0x06, 0x00, 0x41, 0x42}, false, 0, 0, 0, nullptr},
      {"little-endian length", {0x12, 0x00, 0x01, 0x41}, false, 0, 0, 0, nullptr},
      {"unlisted opcode", {0x08}, true, 0, 0, 1, "알수 없는 헤더 8"},
      {"client opcode", {0x01, 0x02}, true, 0, 0, 1, "알수 없는 헤더 1"},
      {"opcode 255", {0xFF}, true, 0, 0, 1, "알수 없는 헤더 255"},
      {"declares 10,241", big, true, 0, 0, 1, "패킷 크기가 패킷 큐 용량보다 큽니다 (큐 용량 10240, 패킷 크기 10241)"},
      {"declares 10,240", exact, true, 0, 0, 1, "패킷 크기가 패킷 큐 용량보다 큽니다 (큐 용량 10240, 패킷 크기 10240)"},
      {"notice below its head", {0x12, 0x02, 0x00}, true, 0, 0, 1, "malformed packet 18: length 2 below its head of 3"},
      {"file header below its head",
       {0x05, 0x0A, 0x00, 1, 2, 3, 4, 5, 6, 7},
       true,
       0,
       0,
       1,
       "malformed packet 5: length 10 below its head of 11"},
      {"file header of exactly its head", {0x05, 0x0B, 0x00, 1, 0, 0, 0, 2, 0, 0, 0}, true, 5, 11, 0, nullptr},
  };
  PacketLengthTable table = ClientTable();
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.what);
    TraceCapture traces;
    // Each case needs its own ring: framing leaves the bytes in place, so a shared one would still
    // have the previous case at its head.
    RingBuffer ring;
    ring.Allocate(protocol::kReceiveRingCapacity);
    ring.Write(static_cast<int>(c.ring.size()), c.ring.data());
    EndCounter end;
    // 77 is no expected result, so a 0 below proves that the call wrote the outputs even when no
    // packet is ready.
    uint8_t opcode = 77;
    uint16_t length = 77;
    EXPECT_EQ(PeekPacketHeader(ring, table, end, opcode, length), c.ready);
    EXPECT_EQ(opcode, c.opcode);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(end.closes, c.closes);
    EXPECT_EQ(ring.Used(), static_cast<int>(c.ring.size())) << "framing consumes nothing";
    if (c.trace != nullptr) {
      EXPECT_EQ(traces.Lines(), std::vector<std::string>{c.trace});
    } else {
      EXPECT_TRUE(traces.Lines().empty());
    }
  }
}

TEST(PeekPacketHeader, TheLargestPacketThatFitsBesideTheFreeByteIsReady) {
  RingBuffer ring;
  ring.Allocate(protocol::kReceiveRingCapacity);
  // One byte under the refused 10,240. The length covers the opcode and the length field too, so
  // it equals the vector's size.
  std::vector<uint8_t> notice(10239, 0x41);
  notice[0] = OP_NOTICE;
  le::PutU16(&notice[1], 10239);
  ring.Write(static_cast<int>(notice.size()), notice.data());
  EndCounter end;
  uint8_t opcode = 0;
  uint16_t length = 0;
  EXPECT_TRUE(PeekPacketHeader(ring, ClientTable(), end, opcode, length));
  EXPECT_EQ(opcode, OP_NOTICE);
  EXPECT_EQ(length, 10239);
  EXPECT_EQ(end.closes, 0);
}

}  // namespace
