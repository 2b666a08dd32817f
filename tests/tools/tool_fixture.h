// Helpers of the tool tests: patch roots on disk, a patch server on its own thread with
// its log captured, a scripted patch client on a blocking socket with a read time-out,
// and running the tools' programs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "patch_server.h"

namespace tooltest {

namespace fs = std::filesystem;

// Writes each relative path (slashes) with its bytes below base, creating folders.
void WriteTree(const fs::path& base, const std::map<std::string, std::string>& files);
std::string ReadWhole(const fs::path& path);
// size bytes that differ from file to file (seeded), so misplaced bytes show.
std::string PatternBytes(size_t size, uint32_t seed);

// A PatchServer serving root on 127.0.0.1, an ephemeral port, on its own thread; without
// a per-address limit unless tune sets one.
class ServerHarness {
 public:
  explicit ServerHarness(const fs::path& root, const std::function<void(server::ServerOptions&)>& tune = {});
  ~ServerHarness();
  ServerHarness(const ServerHarness&) = delete;
  ServerHarness& operator=(const ServerHarness&) = delete;

  uint16_t Port() const { return server_->Port(); }
  server::PatchServer& Server() { return *server_; }
  std::vector<std::string> Log();
  // Waits (up to timeout) until count lines containing text were logged.
  bool WaitForLog(const std::string& text, size_t count = 1, std::chrono::seconds timeout = std::chrono::seconds(30));
  // The connection log lines ("peer ... ended: ...").
  std::vector<std::string> ConnectionLines();
  void Stop();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> log_;
  std::unique_ptr<server::PatchServer> server_;
  std::thread thread_;
};

struct FileHeader {
  uint32_t size = 0;
  int32_t patch = 0;
  std::string name;
};

// One patch client connection, driven step by step. Every read gives up after 15 s.
class ScriptedClient {
 public:
  explicit ScriptedClient(uint16_t port);
  ~ScriptedClient();
  ScriptedClient(const ScriptedClient&) = delete;
  ScriptedClient& operator=(const ScriptedClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  void Send(const void* bytes, size_t size);
  template <typename Packet>
  void Send(const Packet& p) {
    Send(p.data(), p.size());
  }
  void SendHello(int32_t reported);
  // Exactly size bytes, or nothing when the connection ended first.
  std::optional<std::string> Read(size_t size);
  // The next opcode; -1 when the connection ended.
  int ReadOpcode();
  // The rest of an OP_FILE_HEADER / OP_NOTICE whose opcode was read.
  std::optional<FileHeader> ReadFileHeaderBody();
  std::optional<std::string> ReadNoticeBody();
  // True when the server closes the connection (end of stream or reset) without sending
  // anything more.
  bool WaitClosed();
  void Close();

 private:
  int fd_ = -1;
};

// A whole well-behaved exchange: resume(header) picks each file's offset; before is sent
// ahead of OP_HELLO (a PROXY header).
struct Received {
  FileHeader header;
  uint32_t offset = 0;
  std::string data;
};
struct Exchange {
  std::vector<Received> files;
  std::optional<std::string> notice;
  bool done = false;    // OP_PATCH_DONE came and the server closed after OP_DONE_ACK
  std::string failure;  // what went wrong otherwise
};
Exchange RunExchange(uint16_t port, int32_t reported, const std::function<uint32_t(const FileHeader&)>& resume = {},
                     const std::string& before = {});

// GET path from 127.0.0.1:port: the whole response, or "" when there is none.
std::string HttpGet(uint16_t port, const std::string& path);
// What tests/tools/server_output.py (Prometheus' parser, Python's json) makes of text in
// mode ("metrics", "json"): its lines; error set when it does not parse. scratch: a folder
// for the input file.
std::vector<std::string> ParseServerOutput(const std::string& mode, const std::string& text, const fs::path& scratch,
                                           std::string& error);
// The samples of the metrics page at 127.0.0.1:port as Prometheus' parser reads them:
// "name labels" (labels "k=v,k=v" sorted, "-" for none) -> value. error set on failure.
std::map<std::string, double> ScrapeMetrics(uint16_t port, const fs::path& scratch, std::string& error);

// Runs a program; returns its exit status (-1 if it did not exit normally).
struct ProgramResult {
  int status = -1;
  std::string out, err;
};
ProgramResult RunProgram(const std::vector<std::string>& argv);

}  // namespace tooltest
