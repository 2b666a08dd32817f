// A scripted TCP peer for integration tests: listens on 127.0.0.1 (an ephemeral port),
// accepts one client and plays a script of sends, pauses, waits and closes on its own
// thread, recording every byte the client sends. Works natively and under Wine.
//
// Every wait is bounded: the accept waits at most 30 s, AwaitReceived 10 s, a send that
// makes no progress for 10 s gives up, and the destructor stops the thread within about
// 50 ms. A step that gives up ends the script and the connection (abortive close) and
// is reported by Error().
//
// While a Send, SendInPieces or AwaitReceived step runs, and after the script, the
// server keeps receiving; during Pause it does not read at all, so a test can let the
// client's socket buffers fill up.
//
// Script steps are added before Start() on one thread; Received, WaitReceived,
// WaitFinished, Accepted and Error are safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ScriptedServer {
 public:
  ScriptedServer();   // binds 127.0.0.1 on an ephemeral port, listening
  ~ScriptedServer();  // stops the thread, closes sockets (bounded)
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t Port() const { return port_; }

  // Script steps, played in order on the one accepted connection.
  ScriptedServer& Send(std::vector<uint8_t> bytes);  // all of them, as one send's worth
  ScriptedServer& Send(const std::string& bytes);
  // The bytes as separate sends of random sizes 1..maxPiece (Nagle off, so pieces tend to
  // arrive separately).
  ScriptedServer& SendInPieces(std::vector<uint8_t> bytes, size_t maxPiece, unsigned seed);
  ScriptedServer& Pause(int ms);
  // Waits (at most 10 s) until that many bytes in total were received from the client.
  ScriptedServer& AwaitReceived(size_t totalBytes);
  ScriptedServer& Close();  // graceful close now; the script ends here
  // Abortive close (RST, SO_LINGER 0); the script ends here. Wine (8.0) closes every
  // socket gracefully, so there the client sees an orderly end: see ResetIsAbortive.
  ScriptedServer& Reset();
  // Whether Reset reaches the client as a reset on this platform (false under Wine).
  static bool ResetIsAbortive();

  // Accepts one client and plays the script on a thread. Call once.
  void Start();

  std::vector<uint8_t> Received();
  bool WaitReceived(size_t totalBytes, int timeoutMs);
  // The script was played and the connection has ended (or the server gave up).
  bool WaitFinished(int timeoutMs);
  bool Accepted() const { return accepted_.load(); }
  // Empty, or what made the server give up (a step that timed out, a socket error).
  std::string Error();

 private:
  struct Step {
    enum Kind { SendBytes, SendPieces, PauseMs, Await, CloseNow, ResetNow } kind;
    std::vector<uint8_t> bytes;
    size_t number = 0;  // maxPiece, ms or total bytes
    unsigned seed = 0;
  };

  void Run();
  // Plays one step; false when it failed. open turns false once the step closed the
  // connection.
  bool PlayStep(const Step& step, bool& open);
  bool SendInRandomPieces(const Step& step);
  void PauseFor(int ms);
  bool WaitForReceived(size_t count);
  // Closes the connection with a reset (SO_LINGER of 0).
  void ResetClient();
  bool AcceptClient();
  bool SendAll(const uint8_t* bytes, size_t len);
  // Receives what is there within waitMs; false when the client closed or on error.
  bool ReceiveSome(int waitMs);
  void Fail(const std::string& why);
  void Finish();

  intptr_t listener_ = -1;
  intptr_t client_ = -1;
  uint16_t port_ = 0;
  std::vector<Step> steps_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> accepted_{false};

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<uint8_t> received_;
  bool finished_ = false;
  bool clientClosed_ = false;
  std::string error_;
};

// A port on 127.0.0.1 that nothing listens on (bound, read and closed again), for tests
// of a refused connection.
uint16_t UnusedPort();
