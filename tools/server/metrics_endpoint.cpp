/*
 * Answers scrapes over plain HTTP with coroutines on one io_context. After Open has bound the
 * listener, Start launches Loop, which accepts sockets and gives each client its own Serve to read
 * the request, answer and close. The client list and the stop flag have no lock, so all of this
 * must run on one thread. The coroutines use this object, so it must outlive them; Stop makes them
 * finish by closing what they wait on.
 */
#include "metrics_endpoint.h"

#include "server_log.h"

namespace server {

using asio::ip::tcp;

namespace {

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The whole response to request: the page on GET /metrics, 404 otherwise.
std::string Respond(const std::string& request, const std::function<std::string()>& page) {
  // The character after the path keeps /metricsfoo out while letting a query such as /metrics?x=1
  // through.
  const bool metricsPath = StartsWith(request, "GET /metrics ") || StartsWith(request, "GET /metrics?");
  const std::string body = metricsPath ? page() : std::string("not found: GET /metrics\n");
  return std::string(metricsPath ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") +
         (metricsPath ? "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                      : "Content-Type: text/plain; charset=utf-8\r\n") +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Closes the client's socket when its time is up.
void Limit(const std::shared_ptr<MetricsEndpoint::Client>& client, std::chrono::milliseconds time) {
  // Setting a new expiry aborts the wait still pending, whose handler then sees an error and
  // leaves the socket open; so a second call replaces the first limit.
  client->limit.expires_after(time);
  client->limit.async_wait([client](const asio::error_code& ec) {
    asio::error_code ignored;
    if (!ec) client->socket.close(ignored);
  });
}

}  // namespace

bool MetricsEndpoint::Open(const std::string& address, uint16_t port, std::string& url, std::string& error) {
  asio::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(address, ec);
  if (ec) {
    error = "metrics address " + address + " is not an IP address";
    return false;
  }
  const tcp::endpoint endpoint(ip, port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(64, ec);
  if (ec) {
    error = "cannot listen for metrics on " + PeerText(address, port) + ": " + ec.message();
    asio::error_code ignored;
    acceptor_.close(ignored);
    return false;
  }
  port_ = acceptor_.local_endpoint(ec).port();
  url = "http://" + PeerText(ip.to_string(), port_) + "/metrics";
  return true;
}

void MetricsEndpoint::Start() { asio::co_spawn(io_, Loop(), asio::detached); }

// May run twice for one client, from Stop or Loop and again as Serve ends. Closing the socket
// fails a pending read or write, which resumes Serve; cancelling the timer lets go of the
// reference its handler holds.
void MetricsEndpoint::Close(Client& client) {
  asio::error_code ec;
  client.socket.close(ec);
  client.limit.cancel();
}

void MetricsEndpoint::Stop() {
  stopping_ = true;
  asio::error_code ec;
  acceptor_.close(ec);
  pause_.cancel();
  for (auto& c : clients_) Close(*c);
}

asio::awaitable<void> MetricsEndpoint::Loop() {
  for (;;) {
    asio::error_code ec;
    tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Tested before ec, since closing the acceptor also fails the accept, and that must end the
    // loop rather than be retried.
    if (stopping_ || !acceptor_.is_open()) co_return;
    if (ec) {
      // Out of descriptors, say: a moment for requests to end.
      pause_.expires_after(std::chrono::milliseconds(100));
      co_await pause_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (clients_.size() >= kMaxClients) {
      auto silent = std::find_if(clients_.begin(), clients_.end(), [](const auto& c) { return !c->answering; });
      if (silent == clients_.end()) continue;  // all answering: the newcomer is closed as it goes
      Close(**silent);
      clients_.erase(silent);
    }
    auto client = std::make_shared<Client>(std::move(socket));
    clients_.push_back(client);
    asio::co_spawn(io_, Serve(client), asio::detached);
  }
}

asio::awaitable<void> MetricsEndpoint::Serve(std::shared_ptr<Client> client) {
  Limit(client, kRequestTime);
  std::string request;
  char buffer[1024];
  asio::error_code ec;
  // A request that reaches 8192 bytes without a blank line is answered from what has arrived; one
  // cut off earlier gets no answer.
  while (request.find("\r\n\r\n") == std::string::npos && request.find("\n\n") == std::string::npos &&
         request.size() < 8192) {
    size_t got =
        co_await client->socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    request.append(buffer, got);
  }
  if (!ec && client->socket.is_open()) {
    client->answering = true;
    Limit(client, kResponseTime);
    const std::string response = Respond(request, page_);
    co_await asio::async_write(client->socket, asio::buffer(response), asio::redirect_error(asio::use_awaitable, ec));
    client->socket.shutdown(tcp::socket::shutdown_send, ec);
  }
  Close(*client);
  // Finds nothing when Loop has already erased this client; the parameter keeps it alive until the
  // coroutine ends.
  clients_.remove(client);
}

}  // namespace server
