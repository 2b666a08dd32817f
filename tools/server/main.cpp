// kespatch-server: serves a patch root to patch clients. See docs/server.md.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "patch_server.h"
#include "server_log.h"
#include "root/printable.h"

namespace {

// The server calls this one line at a time; the line goes out in one write, so a log
// shared with other writers (a pipe, an O_APPEND file) never gets half a line.
void LogLine(const std::string& line) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  // A JSON line (--log-format json) takes the time as its first field.
  std::string text = !line.empty() && line[0] == '{'
                         ? "{\"time\":\"" + std::string(stamp) + "\"," + line.substr(1) + "\n"
                         : std::string(stamp) + " " + line + "\n";
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Every connection holds a socket and, while it sends, a file: take what the system
// allows rather than the usual soft limit of 1024.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// glibc gives each thread that allocates an arena of its own, and each arena keeps the
// memory its connections freed. The server allocates little and seldom (a connection's
// state and a few texts; Asio recycles its own blocks per thread), so one shared arena
// costs no measurable speed, and with a worker per core it holds 3.7 KiB per connection
// where an arena per thread held 4.2 (1,000 connections). An operator's MALLOC_ARENA_MAX
// still decides.
void ShareOneMallocArena() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 1);
}

std::chrono::milliseconds FromSeconds(double seconds) {
  return std::chrono::milliseconds(std::llround(seconds * 1000.0));
}

// "9431" (on 127.0.0.1), "0.0.0.0:9431", "[::1]:9431". False when it is none of these.
bool ParseMetricsAddress(const std::string& text, std::string& address, uint16_t& port) {
  std::string portText = text;
  address = "127.0.0.1";
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    address = text.substr(0, colon);
    portText = text.substr(colon + 1);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
      address = address.substr(1, address.size() - 2);
    if (address.empty()) return false;
  }
  if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const int value = std::stoi(portText);
  if (value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// What the command line gives in its own units or forms (seconds, MB/s, a text for the
// metrics address), turned into server options once it is parsed.
struct CommandLine {
  std::string root;
  double idleSeconds = 0;
  double sendSeconds = 0;
  bool noSendfile = false;
  double helloSeconds = 0;
  double resumeSeconds = 0;
  double maxRate = 0;
  std::string metrics;
  std::string logFormat = "text";
};

double ToSeconds(std::chrono::milliseconds time) { return static_cast<double>(time.count()) / 1000.0; }

// Every option; what options and line hold now is the default --help shows.
void DefineOptions(CLI::App& app, server::ServerOptions& options, CommandLine& line) {
  line.idleSeconds = ToSeconds(options.idleTimeout);
  line.sendSeconds = ToSeconds(options.sendTimeout);
  line.helloSeconds = ToSeconds(options.helloTimeout);
  line.resumeSeconds = ToSeconds(options.resumeTimeout);
  app.set_version_flag("--version", std::string("kespatch-server ") + KESPATCH_VERSION);
  app.add_option("--root", line.root, "Patch root folder")->required()->check(CLI::ExistingDirectory);
  app.add_option("--listen", options.listen, "Address to listen on")->capture_default_str();
  app.add_option("--port", options.port, "TCP port (0 picks a free one, logged at start)")->capture_default_str();
  app.add_option("--max-connections", options.maxConnections, "Connections served at once; more are refused")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000000));
  app.add_option("--idle-timeout", line.idleSeconds, "Seconds to wait for a client packet")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 86400.0));
  app.add_option("--send-timeout", line.sendSeconds, "Seconds a send may make no progress before the client is dropped")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 86400.0));
  app.add_option("--threads", options.threads,
                 "Worker threads serving connections (default: the number of hardware threads)")
      ->capture_default_str()
      ->check(CLI::Range(1, 4096));
  app.add_flag("--no-sendfile", line.noSendfile, "Send file data with read and write instead of sendfile");
  app.add_option("--max-per-address", options.maxPerAddress,
                 "Connections at once from one address (the player's with --proxy-protocol; an IPv6 /64 is one "
                 "address); more are refused. 0: each address gets its fair share of the free slots")
      ->capture_default_str()
      ->check(CLI::Range(0, 1000000));
  app.add_option("--hello-timeout", line.helloSeconds,
                 "Seconds from the accept within which a client must have sent its OP_HELLO")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 86400.0));
  app.add_option("--resume-timeout", line.resumeSeconds,
                 "Seconds from the first file header within which a client must have sent its first OP_RESUME")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 86400.0));
  app.add_flag("--proxy-protocol", options.proxyProtocol,
               "Every connection starts with a PROXY protocol header (v1 or v2) from a load balancer such as "
               "HAProxy (send-proxy); connections without one are refused");
  app.add_option("--max-rate", line.maxRate,
                 "Total rate of file data sent, in MB/s (1 MB = 1,000,000 bytes), shared fairly between the "
                 "addresses sending, then between each address's connections; 0 for no cap")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 1000000.0));
  app.add_option("--metrics", line.metrics,
                 "Serve Prometheus metrics on GET /metrics at [ADDR:]PORT (ADDR 127.0.0.1 unless given)");
  app.add_option("--log-format", line.logFormat, "text, or json: each log line one JSON object")
      ->capture_default_str()
      ->check(CLI::IsMember({"text", "json"}));
}

int Serve(int argc, char** argv) {
  CLI::App app{
      "kespatch-server: serves the patches of a patch root to Kestravo patch clients.\n"
      "The root holds one folder per patch number (1, 2, ...) and an optional notice.txt.\n"
      "SIGHUP rescans the root; SIGINT and SIGTERM stop the server."};
  server::ServerOptions options;
  options.threads = server::DefaultThreads();
  CommandLine line;
  DefineOptions(app, options, line);
  CLI11_PARSE(app, argc, argv);
  if (!line.metrics.empty() && !ParseMetricsAddress(line.metrics, options.metricsAddress, options.metricsPort)) {
    LogLine("kespatch-server: --metrics " + line.metrics + ": expected PORT or ADDR:PORT");
    return 2;
  }

  options.root = line.root;
  options.idleTimeout = FromSeconds(line.idleSeconds);
  options.sendTimeout = FromSeconds(line.sendSeconds);
  options.useSendfile = !line.noSendfile;
  options.helloTimeout = FromSeconds(line.helloSeconds);
  options.resumeTimeout = FromSeconds(line.resumeSeconds);
  options.maxRateBytes = line.maxRate * 1e6;
  options.jsonLog = line.logFormat == "json";

  // A client that vanishes mid-file must end its connection, not the server (sendfile
  // cannot suppress the signal per call, so the library leaves it to the program).
  signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  ShareOneMallocArena();

  server::PatchServer patchServer(options, LogLine);
  std::string error;
  if (!patchServer.Open(error)) {
    LogLine(options.jsonLog
                ? "{\"message\":" + server::JsonString("kespatch-server: " + patchroot::SafeText(error)) + "}"
                : "kespatch-server: " + patchroot::SafeText(error));
    return 1;
  }
  patchServer.HandleSignals();
  return patchServer.Run() ? 0 : 1;
}

}  // namespace

// What escapes (no memory, no thread to be had) ends the server with a line in its log
// rather than std::terminate's abort.
int main(int argc, char** argv) {
  try {
    return Serve(argc, argv);
  } catch (const std::exception& e) {
    LogLine(std::string("kespatch-server: ") + patchroot::SafeText(e.what()));
  } catch (...) {
    LogLine("kespatch-server: stopped by an unknown exception");
  }
  return 1;
}
