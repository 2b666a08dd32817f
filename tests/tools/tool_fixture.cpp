/*
 * Runs a patch server inside the test process and drives it from the client side over real
 * loopback sockets. The server runs on its own thread and shares only the log with the test,
 * guarded by one mutex and announced through a condition variable. The patch client reads packets
 * in two steps, the opcode first and then the body that fits it, and RunExchange chains these
 * steps into a full download. The metrics helpers pass a page fetched over HTTP to a Python script
 * and read back the lines it prints.
 */
#include "tool_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "protocol/protocol.h"
#include "support/packets.h"

extern char** environ;

namespace tooltest {

// An existing file is replaced, as trunc drops its old bytes. Each stream closes at the end of its
// loop turn, so every file is flushed before the function returns.
void WriteTree(const fs::path& base, const std::map<std::string, std::string>& files) {
  for (const auto& [name, bytes] : files) {
    fs::path path = base / name;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The standard fixes the output sequence of mt19937, so a seed gives the same bytes on every run.
// Each byte is the low 8 bits of one draw, so a shorter result is a prefix of a longer one with
// the same seed.
std::string PatternBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

namespace {
// The server library leaves process-wide signal settings to its program: here, the test.
// A client gone mid-file must end its connection, not the test.
const bool kBrokenPipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();
}  // namespace

ServerHarness::ServerHarness(const fs::path& root, const std::function<void(server::ServerOptions&)>& tune) {
  server::ServerOptions options;
  options.root = root;
  options.port = 0;
  options.listen = "127.0.0.1";
  // Every test client comes from 127.0.0.1: the per-address limit only where a test sets it.
  options.maxPerAddress = -1;
  // Runs after the defaults are set, so tune can override any of them, and before the server is
  // built from the options.
  if (tune) tune(options);
  server_ = std::make_unique<server::PatchServer>(options, [this](const std::string& line) {
    // Notifying under the lock that WaitForLog holds while it checks means no line can slip in
    // between its check and its sleep.
    std::lock_guard<std::mutex> hold(lock_);
    log_.push_back(line);
    changed_.notify_all();
  });
  std::string error;
  // A throw here leaves thread_ unstarted, so nothing has to be joined. Run starts only after Open
  // succeeded.
  if (!server_->Open(error)) throw std::runtime_error("server did not open: " + error);
  thread_ = std::thread([this] { server_->Run(); });
}

ServerHarness::~ServerHarness() { Stop(); }

void ServerHarness::Stop() {
  // Makes a second call harmless: a test may stop the server itself, and the destructor calls Stop
  // again. The join is needed because destroying a joinable std::thread ends the process.
  if (!thread_.joinable()) return;
  server_->Stop();
  thread_.join();
}

std::vector<std::string> ServerHarness::Log() {
  std::lock_guard<std::mutex> hold(lock_);
  return log_;
}

bool ServerHarness::WaitForLog(const std::string& text, size_t count, std::chrono::seconds timeout) {
  std::unique_lock<std::mutex> hold(lock_);
  // The predicate recounts the whole log on each wake, so lines logged before the call count too.
  // A line holding text twice counts once. On a time-out the result is that of a last check.
  return changed_.wait_for(hold, timeout, [&] {
    size_t n = 0;
    for (const std::string& line : log_)
      if (line.find(text) != std::string::npos) ++n;
    return n >= count;
  });
}

std::vector<std::string> ServerHarness::ConnectionLines() {
  std::vector<std::string> lines;
  for (const std::string& line : Log())
    if (line.rfind("peer ", 0) == 0) lines.push_back(line);
  return lines;
}

ScriptedClient::ScriptedClient(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  timeval limit{15, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int one = 1;
  // Sends small packets at once instead of holding them back until earlier data is acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return;
  }
  // Set only once connected, so Connected() is false after any failure above.
  fd_ = fd;
}

ScriptedClient::~ScriptedClient() { Close(); }

void ScriptedClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Loops because send may take only part of the bytes. An error ends it silently; the caller
// notices at its next read.
void ScriptedClient::Send(const void* bytes, size_t size) {
  const char* p = static_cast<const char*>(bytes);
  while (fd_ >= 0 && size > 0) {
    ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void ScriptedClient::SendHello(int32_t reported) { Send(protocol::BuildHello(reported)); }

std::optional<std::string> ScriptedClient::Read(size_t size) {
  std::string bytes(size, '\0');
  size_t done = 0;
  // With size 0 the loop is skipped and an empty string returned, even on a closed connection.
  // Bytes already received are dropped when the stream ends or times out early.
  while (done < size) {
    if (fd_ < 0) return std::nullopt;
    ssize_t n = ::recv(fd_, bytes.data() + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<size_t>(n);
  }
  return bytes;
}

int ScriptedClient::ReadOpcode() {
  auto b = Read(1);
  // The cast to unsigned keeps a byte of 0xFF at 255, apart from the -1 for a failed read.
  return b ? static_cast<uint8_t>((*b)[0]) : -1;
}

std::optional<FileHeader> ScriptedClient::ReadFileHeaderBody() {
  auto rest = Read(protocol::kFileHeaderHead - 1);
  if (!rest) return std::nullopt;
  // The opcode was already consumed by ReadOpcode, so it is put back in front for the parser,
  // which takes the whole head.
  uint8_t head[protocol::kFileHeaderHead] = {OP_FILE_HEADER};
  std::copy(rest->begin(), rest->end(), head + 1);
  packets::FileHeaderHead parsed = packets::ParseFileHeaderHead(head);
  if (!parsed.ok) return std::nullopt;
  auto name = Read(parsed.nameBytes);
  if (!name || name->back() != '\0') return std::nullopt;
  FileHeader h;
  h.size = parsed.size;
  h.patch = parsed.patch;
  h.name = name->substr(0, name->size() - 1);
  return h;
}

std::optional<std::string> ScriptedClient::ReadNoticeBody() {
  auto head = Read(2);
  if (!head) return std::nullopt;
  uint16_t length = le::GetU16(reinterpret_cast<const uint8_t*>(head->data()));
  // length counts the head as well as the text with its closing NUL, so a length of kNoticeHead +
  // 3 means two characters and the NUL. The check rules out a negative text size and an empty
  // text, on which back() would be invalid.
  if (length < protocol::kNoticeHead + 1) return std::nullopt;
  auto text = Read(length - protocol::kNoticeHead);
  if (!text || text->back() != '\0') return std::nullopt;
  text->pop_back();
  return text;
}

bool ScriptedClient::WaitClosed() {
  // A socket that never connected or was closed on this side does not count as closed by the
  // server.
  if (fd_ < 0) return false;
  char byte;
  for (;;) {
    ssize_t n = ::recv(fd_, &byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;  // a time-out (EAGAIN) means it stayed open
    return false;                           // it sent more
  }
}

Exchange RunExchange(uint16_t port, int32_t reported, const std::function<uint32_t(const FileHeader&)>& resume,
                     const std::string& before) {
  Exchange result;
  ScriptedClient client(port);
  if (!client.Connected()) {
    result.failure = "no connection";
    return result;
  }
  if (!before.empty()) client.Send(before.data(), before.size());
  client.SendHello(reported);
  // The server leads and each opcode picks the reply. Only OP_PATCH_DONE ends the loop without a
  // failure; a notice is stored, replacing an earlier one, and the loop goes on. A lost connection
  // shows up as "unexpected opcode -1".
  for (;;) {
    int opcode = client.ReadOpcode();
    if (opcode == OP_FILE_HEADER) {
      auto header = client.ReadFileHeaderBody();
      if (!header) {
        result.failure = "malformed OP_FILE_HEADER";
        return result;
      }
      Received r;
      r.header = *header;
      r.offset = resume ? resume(*header) : 0;
      client.Send(protocol::BuildResume(r.offset));
      // The server sends only the part after the offset: size 1000 and offset 400 leave 600 bytes
      // to read. resume must not return more than the size, since the subtraction is unsigned.
      auto data = client.Read(header->size - r.offset);
      if (!data || client.ReadOpcode() != OP_FILE_END) {
        result.failure = "no data or OP_FILE_END for " + header->name;
        return result;
      }
      r.data = std::move(*data);
      result.files.push_back(std::move(r));
      client.Send(protocol::BuildFileAck());
    } else if (opcode == OP_NOTICE) {
      result.notice = client.ReadNoticeBody();
      if (!result.notice) {
        result.failure = "malformed OP_NOTICE";
        return result;
      }
    } else if (opcode == OP_PATCH_DONE) {
      client.Send(protocol::BuildDoneAck());
      result.done = client.WaitClosed();
      if (!result.done) result.failure = "the server did not close after OP_DONE_ACK";
      return result;
    } else {
      result.failure = "unexpected opcode " + std::to_string(opcode);
      return result;
    }
  }
}

std::string HttpGet(uint16_t port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{15, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/plain\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      // Reads until the server closes the connection; if it stays open, the receive time-out ends
      // the loop and what came so far is returned.
      for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        response.append(buffer, static_cast<size_t>(got));
    }
  }
  ::close(fd);
  return response;
}

std::vector<std::string> ParseServerOutput(const std::string& mode, const std::string& text, const fs::path& scratch,
                                           std::string& error) {
  const fs::path input = scratch / ("input." + mode);
  // The temporary stream is destroyed at the end of this statement, so the file is complete before
  // the shell opens it.
  std::ofstream(input, std::ios::binary) << text;
  ProgramResult r =
      RunProgram({"/bin/sh", "-c",
                  std::string("/usr/bin/python3 ") + SERVER_OUTPUT_PY + " " + mode + " < '" + input.string() + "'"});
  // error is written only on failure and never cleared, so callers pass in an empty string.
  if (r.status != 0) error = "server_output.py " + mode + ": " + r.err;
  std::vector<std::string> lines;
  size_t from = 0;
  // Only text ended by a newline becomes a line: "a\nb" yields just "a".
  for (size_t cut; (cut = r.out.find('\n', from)) != std::string::npos; from = cut + 1)
    lines.push_back(r.out.substr(from, cut - from));
  return lines;
}

std::map<std::string, double> ScrapeMetrics(uint16_t port, const fs::path& scratch, std::string& error) {
  std::map<std::string, double> samples;
  const std::string response = HttpGet(port, "/metrics");
  const size_t body = response.find("\r\n\r\n");
  // find gives npos for a missing header, which is also greater than body, so one comparison
  // rejects a Content-Type that is absent or appears only in the body.
  if (response.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || body == std::string::npos ||
      response.find("Content-Type: text/plain; version=0.0.4") > body) {
    error = "not a metrics page: " + response;
    return samples;
  }
  for (const std::string& line : ParseServerOutput("metrics", response.substr(body + 4), scratch, error)) {
    // Splits at the last blank, so blanks inside the labels stay in the key: "name k=a b 3" gives
    // "name k=a b" and 3.
    const size_t cut = line.rfind(' ');
    samples[line.substr(0, cut)] = std::stod(line.substr(cut + 1));
  }
  return samples;
}

ProgramResult RunProgram(const std::vector<std::string>& argv) {
  ProgramResult result;
  // Output goes to files rather than pipes, so a program that prints a lot cannot block on a full
  // pipe while waitpid waits for it.
  char outName[] = "/tmp/kes-tool-out-XXXXXX";
  char errName[] = "/tmp/kes-tool-err-XXXXXX";
  int outFd = mkstemp(outName);
  int errFd = mkstemp(errName);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow the strings of argv, which must outlive the spawn and hold at least the
  // program name.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // status stays -1 when the spawn failed or a signal ended the program.
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(outFd);
  ::close(errFd);
  // Read by name only after the program ended; the new stream starts at the beginning of the file,
  // wherever the program's writes left off.
  result.out = ReadWhole(outName);
  result.err = ReadWhole(errName);
  ::unlink(outName);
  ::unlink(errName);
  return result;
}

}  // namespace tooltest
