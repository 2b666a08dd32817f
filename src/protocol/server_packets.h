// The server's side of the patch protocol: builders for the packets the patch server
// sends, the readers of their heads for whoever receives them, and the check of the
// client's patch request. Constants and the client's
// builders live in protocol.h; the wire format is described in docs/protocol.md.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "protocol/protocol.h"

namespace protocol {

constexpr int kFileEndSize = 1;
constexpr int kPatchDoneSize = 1;
// The longest server packet the client can frame: its receive ring keeps one byte free.
constexpr int kMaxServerPacket = kReceiveRingCapacity - 1;
// The longest file name text (without its NUL) an OP_FILE_HEADER may carry.
constexpr size_t kMaxFileNameText = kMaxNameBytes - 1;
// The longest notice text (without its NUL) that fits one OP_NOTICE the client can frame.
constexpr size_t kMaxNoticeText = kMaxServerPacket - kNoticeHead - 1;

// OP_FILE_HEADER for a file of size bytes of patch patchNumber, named name (its NUL is
// added). Empty when the name is empty, longer than kMaxFileNameText or holds a NUL.
std::vector<uint8_t> BuildFileHeader(uint32_t size, int32_t patchNumber, std::string_view name);

// OP_NOTICE carrying text and its NUL. Empty when the text is longer than kMaxNoticeText.
std::vector<uint8_t> BuildNotice(std::string_view text);

std::array<uint8_t, kFileEndSize> BuildFileEnd();
std::array<uint8_t, kPatchDoneSize> BuildPatchDone();

// The fixed head of an OP_FILE_HEADER (its first kFileHeaderHead bytes) as read.
struct FileHeaderHead {
  uint16_t length = 0;  // of the whole packet, as declared
  uint32_t size = 0;
  int32_t patchNumber = 0;
};

// The length a variable packet declares, from its first kVariableHead bytes.
uint16_t ReadDeclaredLength(const uint8_t* head);

// Reads the kFileHeaderHead bytes at head. Neither the opcode nor the length is judged:
// framing the packet is the receiver's (FileNameBytes tells what follows the head).
FileHeaderHead ReadFileHeaderHead(const uint8_t* head);

// Bytes that follow the head of a file header or a notice of the declared length (the
// name or text with its NUL); negative when the length is shorter than the head.
int FileNameBytes(uint16_t declaredLength);
int NoticeTextBytes(uint16_t declaredLength);

// Writes the head fields as given, with no check: BuildFileHeader's core, and the way to
// make the malformed headers a hostile server would send.
void PutVariableHead(uint8_t* head, uint8_t opcode, uint16_t length);
void PutFileHeaderHead(uint8_t* head, uint16_t length, uint32_t size, int32_t patchNumber);

// The offset of a received OP_RESUME (its kResumeSize bytes).
uint32_t ReadResumeOffset(const uint8_t* bytes);

// What a received OP_HELLO turned out to be.
enum class HelloCheck { Ok, WrongOpcode, WrongProtocolId };

// Checks the kHelloSize bytes of a patch request; on Ok stores the reported patch number.
// The reserved field is not examined: it carries nothing the server needs.
HelloCheck ParseHello(const uint8_t* bytes, int32_t& patchNumber);

}  // namespace protocol
