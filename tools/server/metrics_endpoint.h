// GET /metrics on a listener of its own, on the server's first worker. A scraper sends
// its request at once; a connection that does not is closed after a short time, and when
// all the places are taken the longest-waiting of those still sending no request gives
// its place to the newcomer, so silent or slow connections cannot keep a scraper out.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace server {

class MetricsEndpoint {
 public:
  MetricsEndpoint(asio::io_context& io, std::function<std::string()> page) : io_(io), page_(std::move(page)) {}
  // Listens; false with error set when it cannot. The address as its URL shows it in url.
  bool Open(const std::string& address, uint16_t port, std::string& url, std::string& error);
  bool IsOpen() const { return acceptor_.is_open(); }
  uint16_t Port() const { return port_; }
  void Start();
  // On the io's thread: closes the listener and every request.
  void Stop();

  // Requests served at once, and how long each may take to arrive and to go out.
  static constexpr size_t kMaxClients = 16;
  static constexpr std::chrono::milliseconds kRequestTime{2000};
  static constexpr std::chrono::milliseconds kResponseTime{5000};

  struct Client {
    explicit Client(asio::ip::tcp::socket s) : socket(std::move(s)), limit(socket.get_executor()) {}
    asio::ip::tcp::socket socket;
    asio::steady_timer limit;
    bool answering = false;
  };

 private:
  asio::awaitable<void> Loop();
  asio::awaitable<void> Serve(std::shared_ptr<Client> client);
  void Close(Client& client);

  asio::io_context& io_;
  std::function<std::string()> page_;
  asio::ip::tcp::acceptor acceptor_{io_};
  asio::steady_timer pause_{io_};
  uint16_t port_ = 0;
  bool stopping_ = false;
  // Oldest first.
  std::list<std::shared_ptr<Client>> clients_;
};

}  // namespace server
