// The patch protocol's wire constants and the client's packet builders.
// The format is described in docs/protocol.md. All integers are little-endian; texts
// are code page 949 and carry their terminating NUL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/little_endian.h"
#include "protocol/package_format.h"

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
// Where each field sits, counted from the opcode at 0. OP_HELLO: the protocol id, a
// reserved u32, the patch number. OP_RESUME: the offset. Variable packets: the u16 length
// of the whole packet, then for OP_FILE_HEADER the file's size, its patch number and,
// from kFileHeaderHead, its name; for OP_NOTICE the text from kNoticeHead.
constexpr int kHelloIdAt = 1;
constexpr int kHelloReservedAt = 7;
constexpr int kHelloPatchAt = 11;
constexpr int kResumeOffsetAt = 1;
constexpr int kLengthAt = 1;
constexpr int kFileSizeAt = 3;
constexpr int kFilePatchAt = 7;
// A file name on the wire, NUL included: as long as a package record's name.
constexpr int kMaxNameBytes = static_cast<int>(package::kMaxNameBytes);
// Announced file sizes stay below 2 GiB, as every file of a package does.
constexpr uint64_t kSizeLimit = package::kSizeLimit;

// Receive ring capacity the client gives its stream; bounds every server packet.
constexpr int kReceiveRingCapacity = 10240;

std::array<uint8_t, kHelloSize> BuildHello(int32_t patchNumber);
std::array<uint8_t, kResumeSize> BuildResume(uint32_t offset);
std::array<uint8_t, kFileAckSize> BuildFileAck();
std::array<uint8_t, kDoneAckSize> BuildDoneAck();

}  // namespace protocol
