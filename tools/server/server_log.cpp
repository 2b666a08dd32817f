/*
 * Builds each line in full on the calling thread, then passes it to the sink under one lock, so
 * lines from different threads can't mix. A connection's summary goes through Line in text mode,
 * but straight to Write in JSON mode, where Line would wrap the finished object in a second one.
 */
#include "server_log.h"

#include "root/printable.h"

namespace server {

std::string PeerText(const std::string& address, uint16_t port) {
  if (address.find(':') != std::string::npos) return "[" + address + "]:" + std::to_string(port);
  return address + ":" + std::to_string(port);
}

std::string JsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string quoted = "\"";
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      quoted += '\\';
      quoted += ch;
    } else if (b < 0x20 || b == 0x7F) {
      quoted += "\\u00";
      quoted += kHex[b >> 4];
      quoted += kHex[b & 15];
    } else {
      quoted += ch;
    }
  }
  return quoted + "\"";
}

void ServerLog::Write(const std::string& text) {
  // Held while the sink runs, so the sink must not log here itself.
  std::lock_guard<std::mutex> hold(lock_);
  sink_(text);
}

void ServerLog::Line(const std::string& text) {
  const std::string safe = patchroot::SafeText(text);
  Write(json_ ? "{\"message\":" + JsonString(safe) + "}" : safe);
}

void ServerLog::Connection(const ConnectionLine& c) {
  if (!json_) {
    Line("peer " + c.peer + " patch " + c.patch + ": " + std::to_string(c.files) + " files, " +
         std::to_string(c.bytes) + " bytes, ended: " + c.ended);
    return;
  }
  // patch goes in unquoted, so it must already be valid JSON, such as a number.
  std::string text = "{\"peer\":" + JsonString(patchroot::SafeText(c.peer)) +
                     ",\"patch\":" + (c.patch == "-" ? std::string("null") : c.patch) +
                     ",\"files\":" + std::to_string(c.files) + ",\"bytes\":" + std::to_string(c.bytes) +
                     ",\"ended\":" + JsonString(patchroot::SafeText(c.ended));
  // Only JSON mode reports the file name.
  if (!c.file.empty())
    text += ",\"file\":" + JsonString(patchroot::OperatorText(c.file)) +
            ",\"file_hex\":" + JsonString(patchroot::HexBytes(c.file));
  Write(text + "}");
}

}  // namespace server
