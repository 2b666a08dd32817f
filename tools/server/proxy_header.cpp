/*
 * Turns the bytes received so far into a verdict: more needed, a complete header, or not a header.
 * The first byte picks the format, since v2's signature opens with CR and v1 with a letter.
 * Nothing is kept between calls, so the caller passes the whole beginning again after each read.
 * On Done, length tells how many bytes to skip before the connection's own data.
 */
#include "proxy_header.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace server {

namespace {

constexpr uint8_t kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view kV1Prefix = "PROXY ";
constexpr size_t kV1Longest = 107;

ProxyHeader Invalid(std::string why) {
  ProxyHeader h;
  h.state = ProxyHeader::State::Invalid;
  h.error = std::move(why);
  return h;
}

bool ParsePort(const std::string& text, uint16_t& port) {
  // Five digits at most keep value below 100000, so it cannot overflow before the range check. "0"
  // passes, "080" does not.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// "PROXY TCP4 192.0.2.7 198.51.100.1 56324 7431\r\n", "PROXY UNKNOWN ...\r\n".
ProxyHeader ParseV1(const uint8_t* data, size_t size) {
  // Expects the caller to have matched kV1Prefix already, so end is at least 6 and the substr
  // below cannot underflow. The view stops at 107 bytes, so a CRLF found later in the data does
  // not count.
  const std::string_view text(reinterpret_cast<const char*>(data), std::min(size, kV1Longest));
  const size_t end = text.find("\r\n");
  if (end == std::string_view::npos) {
    if (size >= kV1Longest) return Invalid("PROXY v1 line without CRLF in its first 107 bytes");
    // A bare LF settles the matter early, without waiting for 107 bytes.
    if (text.find('\n') != std::string_view::npos) return Invalid("PROXY v1 line ends without CR");
    return {};
  }
  std::vector<std::string> fields;
  std::string field;
  for (char c : text.substr(kV1Prefix.size(), end - kV1Prefix.size())) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // The last field has no space after it, so it is added here; fields therefore has at least one
  // entry. Two spaces in a row give an empty field, which fails the checks below.
  fields.push_back(field);
  ProxyHeader h;
  h.state = ProxyHeader::State::Done;
  h.length = end + 2;
  // Tested before the field count, because whatever follows UNKNOWN is ignored. The length is
  // still set, so the line can be skipped.
  if (fields[0] == "UNKNOWN") return h;
  if (fields.size() != 5 || (fields[0] != "TCP4" && fields[0] != "TCP6"))
    return Invalid("PROXY v1 line not TCP4/TCP6 with four fields");
  const int family = fields[0] == "TCP4" ? AF_INET : AF_INET6;
  unsigned char address[16];
  uint16_t destinationPort = 0;
  // The binary result in address is discarded: inet_pton serves only to validate, and 16 bytes
  // hold either family. The destination is checked but not returned.
  if (inet_pton(family, fields[1].c_str(), address) != 1 || inet_pton(family, fields[2].c_str(), address) != 1 ||
      !ParsePort(fields[3], h.port) || !ParsePort(fields[4], destinationPort))
    return Invalid("PROXY v1 line with a malformed address or port");
  h.hasSource = true;
  h.address = fields[1];
  return h;
}

ProxyHeader ParseV2(const uint8_t* data, size_t size) {
  if (size < 16) return {};
  const uint8_t versionCommand = data[12];
  if ((versionCommand >> 4) != 2) return Invalid("PROXY v2 header of version " + std::to_string(versionCommand >> 4));
  const uint8_t command = versionCommand & 0x0F;
  if (command > 1) return Invalid("PROXY v2 header with unknown command " + std::to_string(command));
  // The length field is big-endian and excludes the 16 fixed bytes: 0x00 0x0C gives 16 + 12 = 28.
  const size_t length = 16 + ((size_t{data[14]} << 8) | data[15]);
  // Checked before waiting for the rest, so an oversized block is refused from its first 16 bytes.
  if (length > kMaxProxyHeader) return Invalid("PROXY v2 header of " + std::to_string(length) + " bytes");
  if (size < length) return {};
  ProxyHeader h;
  h.state = ProxyHeader::State::Done;
  h.length = length;
  if (command == 0) return h;  // LOCAL: the balancer's own connection
  const uint8_t familyProtocol = data[13];
  const uint8_t* body = data + 16;
  char text[INET6_ADDRSTRLEN] = {};
  if (familyProtocol == 0x11) {  // TCP over IPv4: source, destination, source port, destination port
    // Two 4-byte addresses and two 2-byte ports make 12, with the source port at offset 8: 0x1D
    // 0x07 is 7431. A longer body is accepted and its extra bytes are ignored.
    if (length < 16 + 12) return Invalid("PROXY v2 TCP4 header too short for its addresses");
    inet_ntop(AF_INET, body, text, sizeof text);
    h.port = static_cast<uint16_t>((body[8] << 8) | body[9]);
  } else if (familyProtocol == 0x21) {
    // Two 16-byte addresses put the source port at offset 32.
    if (length < 16 + 36) return Invalid("PROXY v2 TCP6 header too short for its addresses");
    inet_ntop(AF_INET6, body, text, sizeof text);
    h.port = static_cast<uint16_t>((body[32] << 8) | body[33]);
  } else if (familyProtocol == 0x00 || (familyProtocol >> 4) == 3) {
    return h;  // unspecified or a local socket: nothing to go by but the connection
  } else {
    return Invalid("PROXY v2 header for a protocol other than TCP");
  }
  h.hasSource = true;
  h.address = text;
  return h;
}

}  // namespace

ProxyHeader ParseProxyHeader(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  if (data[0] == kV2Signature[0]) {
    // Only the bytes that have arrived are compared, so a partial signature is not refused;
    // ParseV2 asks for more until it has 16.
    const size_t n = std::min(size, sizeof kV2Signature);
    if (std::memcmp(data, kV2Signature, n) != 0) return Invalid("no PROXY header");
    return ParseV2(data, size);
  }
  const size_t n = std::min(size, kV1Prefix.size());
  if (std::memcmp(data, kV1Prefix.data(), n) != 0) return Invalid("no PROXY header");
  if (size < kV1Prefix.size()) return {};
  return ParseV1(data, size);
}

}  // namespace server
