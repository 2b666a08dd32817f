// The server's side of the patch protocol: builders for the packets the patch server
// sends, and the check of the client's patch request. Constants and the client's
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

// What a received OP_HELLO turned out to be.
enum class HelloCheck { Ok, WrongOpcode, WrongProtocolId };

// Checks the kHelloSize bytes of a patch request; on Ok stores the reported patch number.
// The reserved field is not examined: it carries nothing the server needs.
HelloCheck ParseHello(const uint8_t* bytes, int32_t& patchNumber);

}  // namespace protocol
