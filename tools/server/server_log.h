// The server's log: one line at a time to the sink, as text or as one JSON object a line.
// Every line passes SafeText: names reach it as UTF-8 (OperatorText), and nothing in a
// line can move a cursor, retitle a terminal or forge another line.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace server {

// "127.0.0.1:50312", "[::1]:50312".
std::string PeerText(const std::string& address, uint16_t port);
// text as a JSON string, quotes included: quotes, backslashes and any control byte escaped.
std::string JsonString(std::string_view text);

// What a connection's line says.
struct ConnectionLine {
  std::string peer;
  std::string patch;  // "-" before a valid OP_HELLO
  int files = 0;
  uint64_t bytes = 0;
  std::string ended;
  // The raw wire name of the file the connection was at when it ended; empty for none.
  std::string file;
};

class ServerLog {
 public:
  using Sink = std::function<void(const std::string& line)>;
  ServerLog(Sink sink, bool json) : sink_(std::move(sink)), json_(json) {}

  // Any thread.
  void Line(const std::string& text);
  void Connection(const ConnectionLine& line);

 private:
  void Write(const std::string& text);
  Sink sink_;
  bool json_;
  std::mutex lock_;
};

}  // namespace server
