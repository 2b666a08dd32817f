// Test doubles for the stream: a socket seam whose every call a test scripts (results,
// errors, partial sends) and records, and a handler that records its calls (the clock
// that moves only by its sleeps is StepClock of support/test_clock.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/socket_api.h"
#include "net/stream_handler.h"
#include "support/test_clock.h"

// Polls (real time, bounded) until done() holds.
template <class Done>
bool WaitFor(Done done, int timeoutMs = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The pump's view of a socket, one scripted answer per call. Each script gets the
// 1-based number of its call; a script fails a call with Fail(code). Without a script:
// a wait says writable when asked for it (and nothing else), send takes everything, recv
// reports the peer's close, set/get option succeed (get gives optionValue). After
// 100,000 waits every wait fails, so a pump that would never end fails its test
// instead. Single-threaded use, but for RaiseWake.
class FakeSockets : public net::SocketApi {
 public:
  static constexpr net::SocketHandle kSocket = 42;
  static constexpr net::WakeHandle kWake = 43;

  std::function<int(int call, bool& readable, bool& writable)> onWait;
  std::function<int(int call, const uint8_t* bytes, int len)> onSend;
  std::function<int(int call, uint8_t* buffer, int len)> onRecv;
  std::function<int(int call, net::SocketOption option, int value)> onSetOption;
  std::function<int(int call)> onConnect;
  int optionValue = 65536;
  bool receiveBufferGrows = false;  // ReceiveBufferGrowsBeyond's answer

  // What the stream did.
  std::vector<std::vector<uint8_t>> sends;  // bytes offered to each send call
  std::vector<int> recvSizes;               // the len of each recv call
  std::vector<std::pair<net::SocketOption, int>> setOptions;
  std::vector<std::string> calls;  // "wait", "send", "recv", "close", ... in order
  // Each wait's question: writability asked for, and the longest wait.
  struct WaitAsked {
    bool write;
    uint32_t timeoutMs;
    bool operator==(const WaitAsked& o) const { return write == o.write && timeoutMs == o.timeoutMs; }
  };
  std::vector<WaitAsked> waits;
  std::atomic<int> wakesRaised{0};
  int closes = 0;
  int shutdowns = 0;
  int keepAlives = 0;
  int closeResult = 0;

  int Fail(int code) {
    error_ = code;
    return -1;
  }

  int Startup(uint16_t) override {
    calls.push_back("startup");
    return 0;
  }
  net::SocketHandle OpenTcp() override {
    calls.push_back("socket");
    return kSocket;
  }
  int Connect(net::SocketHandle, uint32_t, uint16_t) override {
    calls.push_back("connect");
    return onConnect ? onConnect(Count("connect")) : 0;
  }
  int SetNonBlocking(net::SocketHandle) override {
    calls.push_back("nonblocking");
    return 0;
  }
  int Wait(net::SocketHandle, net::WakeHandle wake, bool write, uint32_t timeoutMs, bool& readable,
           bool& writable) override {
    calls.push_back("wait");
    waits.push_back({write, timeoutMs});
    EXPECT_EQ(wake, kWake);
    readable = false;
    writable = write;
    // A pump that never ends would hang the test: fail it instead.
    if (++waits_ > kWaitLimit) return Fail(net::wsa::kNotSocket);
    return onWait ? onWait(waits_, readable, writable) : (write ? 1 : 0);
  }
  net::WakeHandle OpenWake() override { return kWake; }
  void RaiseWake(net::WakeHandle wake) override {
    EXPECT_EQ(wake, kWake);
    ++wakesRaised;
  }
  bool ReceiveBufferGrowsBeyond(int) override { return receiveBufferGrows; }
  int Send(net::SocketHandle, const void* bytes, int len) override {
    calls.push_back("send");
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    sends.emplace_back(p, p + len);
    return onSend ? onSend(static_cast<int>(sends.size()), p, len) : len;
  }
  int Recv(net::SocketHandle, void* buffer, int len) override {
    calls.push_back("recv");
    recvSizes.push_back(len);
    return onRecv ? onRecv(static_cast<int>(recvSizes.size()), static_cast<uint8_t*>(buffer), len) : 0;
  }
  int SetOption(net::SocketHandle, net::SocketOption option, int value) override {
    calls.push_back("setsockopt");
    setOptions.emplace_back(option, value);
    return onSetOption ? onSetOption(static_cast<int>(setOptions.size()), option, value) : 0;
  }
  int GetOption(net::SocketHandle, net::SocketOption, int& value) override {
    calls.push_back("getsockopt");
    value = optionValue;
    return 0;
  }
  int SetKeepAlive(net::SocketHandle) override {
    ++keepAlives;  // not among calls: the tests of call order predate it
    return 0;
  }
  int Shutdown(net::SocketHandle) override {
    ++shutdowns;
    return 0;
  }
  int CloseSocket(net::SocketHandle) override {
    calls.push_back("close");
    ++closes;
    return closeResult;
  }
  int LastError() override { return error_; }

  int Count(const std::string& name) const {
    int n = 0;
    for (const std::string& c : calls) n += c == name;
    return n;
  }

 private:
  static constexpr int kWaitLimit = 100000;
  int error_ = 0;
  int waits_ = 0;
};

// Records every call the stream makes; OnReceive answers takeBytes. Safe from two threads.
class RecordingHandler : public StreamHandler {
 public:
  int OnReceive(int len, const void* bytes) override {
    std::lock_guard<std::mutex> guard(lock_);
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    offered_.insert(offered_.end(), p, p + len);
    ++receives_;
    return takeBytes.load();
  }
  void OnQueued(int len) override {
    std::lock_guard<std::mutex> guard(lock_);
    queued_.push_back(len);
  }
  void OnClose() override { ++closes_; }

  std::atomic<int> takeBytes{0};

  int Closes() const { return closes_.load(); }
  int Receives() {
    std::lock_guard<std::mutex> guard(lock_);
    return receives_;
  }
  std::vector<uint8_t> Offered() {
    std::lock_guard<std::mutex> guard(lock_);
    return offered_;
  }
  std::vector<int> Queued() {
    std::lock_guard<std::mutex> guard(lock_);
    return queued_;
  }
  RingBuffer* Ring() const { return receiveRing; }

 private:
  std::mutex lock_;
  std::vector<uint8_t> offered_;
  std::vector<int> queued_;
  int receives_ = 0;
  std::atomic<int> closes_{0};
};
