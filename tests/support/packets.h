// Server packets as bytes, for scripted servers in tests, and the one reader of a received
// OP_FILE_HEADER for the scripted clients of tests and benchmarks.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/server_packets.h"

namespace packets {

// Unlike protocol::BuildFileHeader, any name goes, even one the server would never send.
inline std::vector<uint8_t> FileHeader(uint32_t size, int32_t patch, const std::string& name) {
  std::vector<uint8_t> p(protocol::kFileHeaderHead + name.size() + 1, 0);
  protocol::PutFileHeaderHead(p.data(), static_cast<uint16_t>(p.size()), size, patch);
  if (!name.empty()) std::memcpy(&p[protocol::kFileHeaderHead], name.data(), name.size());
  return p;
}

// The fixed head of an OP_FILE_HEADER (kFileHeaderHead bytes, opcode first) as read.
struct FileHeaderHead {
  bool ok = false;       // an OP_FILE_HEADER whose length leaves room for a name
  size_t nameBytes = 0;  // what follows the head: the name and its NUL
  uint32_t size = 0;
  int32_t patch = 0;
};

inline FileHeaderHead ParseFileHeaderHead(const uint8_t* head) {
  FileHeaderHead h;
  const protocol::FileHeaderHead read = protocol::ReadFileHeaderHead(head);
  const int nameBytes = protocol::FileNameBytes(read.length);
  if (head[0] != OP_FILE_HEADER || nameBytes <= 0) return h;
  h.ok = true;
  h.nameBytes = static_cast<size_t>(nameBytes);
  h.size = read.size;
  h.patch = read.patchNumber;
  return h;
}

// Unlike protocol::BuildNotice, any length goes.
inline std::vector<uint8_t> Notice(const std::string& text) {
  std::vector<uint8_t> p(protocol::kNoticeHead + text.size() + 1, 0);
  protocol::PutVariableHead(p.data(), OP_NOTICE, static_cast<uint16_t>(p.size()));
  if (!text.empty()) std::memcpy(&p[protocol::kNoticeHead], text.data(), text.size());
  return p;
}

inline std::vector<uint8_t> FileEnd() { return {OP_FILE_END}; }
inline std::vector<uint8_t> PatchDone() { return {OP_PATCH_DONE}; }

inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace packets
