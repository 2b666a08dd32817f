// Helpers of the robustness tests, which drive the real programs: patch roots made with
// kespack and the game folder a clean install of them gives, child processes with bounded
// waits, kespatch-server instances on ephemeral ports, a TCP proxy of our own that stands
// on the client's fixed port 127.0.0.1:7431 and can cut or slow a connection, and the
// comparison of a game folder with the clean install.
//
// Every wait is bounded; a child still running at its bound is killed (SIGKILL) and the
// result says so. Soak runs: KESPATCH_SOAK_SECONDS makes the fault loops run that long.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace robust {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The programs under test (paths compiled into the test).
struct Programs {
  static const char* Client();
  // kespatch-quick: the client with the tests' short connect and stall time-outs.
  static const char* QuickClient();
  static const char* Server();
  static const char* Pack();
  static const char* StandInGame();
  // The client with the test build's fault hook (KESPATCH_CRASH_AT), without and with
  // the tests' publisher key, and the folder of that key (secret.pem, public.pem).
  static const char* FaultClient();
  static const char* KeyedClient();
  static const char* TestKeyDir();
};

// A fresh folder below TMPDIR, removed at the end unless KESPATCH_KEEP is set.
class WorkFolder {
 public:
  WorkFolder();
  ~WorkFolder();
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const fs::path& Path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// --- Child processes ---
struct Exit {
  bool exited = false;  // ended by exit(): status is its exit status
  int status = -1;
  int signal = 0;         // ended by this signal
  bool timedOut = false;  // still running at the bound: killed
  long maxRssKb = 0;      // peak resident memory of the child
  std::string Describe() const;
};

// Starts argv[0] with cwd, extra environment (NAME=value), standard input from input
// (/dev/null if empty) and standard output and error into log.
pid_t Spawn(const std::vector<std::string>& argv, const fs::path& cwd, const std::vector<std::string>& env,
            const fs::path& input, const fs::path& log);
// Waits for the child; at the bound it is killed with SIGKILL and reaped.
Exit WaitFor(pid_t pid, std::chrono::milliseconds bound);

// Where an executable program of that name is: the sbin folders, then PATH; empty if none.
fs::path FindProgram(const std::string& name);

std::string ReadText(const fs::path& path);
void WriteText(const fs::path& path, const std::string& text);
// size bytes from a seeded generator, so misplaced bytes show.
std::string RandomBytes(size_t size, uint32_t seed);
// Resident memory (VmRSS, KiB) and open descriptors of a live process; -1 if gone.
long RssKb(pid_t pid);
int OpenFds(pid_t pid);
// Raises this process's RLIMIT_NOFILE soft limit to at least wanted (up to the hard one).
void RaiseFdLimit(uint64_t wanted);

// --- The patch server ---
class ServerProcess {
 public:
  // Starts kespatch-server on 127.0.0.1 and an ephemeral port, waits until it listens.
  // With a descriptor limit, the server runs under that RLIMIT_NOFILE (through prlimit).
  ServerProcess(const fs::path& root, const fs::path& log, const std::vector<std::string>& extra = {},
                int descriptorLimit = 0);
  ~ServerProcess();  // Stop()
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  std::string Log() const { return ReadText(log_); }
  // SIGTERM and a bounded wait; returns how it ended.
  Exit Stop();

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  fs::path log_;
};

// --- The proxy on the client's port ---
// Listens on 127.0.0.1:port (by default the client's 7431) and relays every connection to
// 127.0.0.1:upstream on a thread of its own. A cut, set before a connection is accepted,
// ends that connection once cutAfter bytes went from the server to the client: both
// sides are closed, abortively (RST) when reset is set. A delay slows the server's bytes
// to pieces of at most piece bytes with delayMs between them.
class Proxy {
 public:
  static constexpr uint64_t kNoCut = UINT64_MAX;
  explicit Proxy(uint16_t upstream, uint16_t port = 7431);
  ~Proxy();  // closes everything, joins the threads
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  void SetCut(uint64_t cutAfter, bool reset = false) {
    cutAfter_ = cutAfter;
    reset_ = reset;
  }
  void SetPace(size_t piece, int delayMs) {
    piece_ = piece;
    delayMs_ = delayMs;
  }
  // Server-to-client bytes relayed on the last connection, and the connections so far.
  uint64_t LastRelayed() const { return lastRelayed_.load(); }
  int Connections() const { return connections_.load(); }

 private:
  void AcceptLoop();
  void Relay(int client, uint64_t cutAfter, bool reset);

  uint16_t upstream_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> cutAfter_{kNoCut};
  std::atomic<bool> reset_{false};
  std::atomic<size_t> piece_{65536};
  std::atomic<int> delayMs_{0};
  std::atomic<uint64_t> lastRelayed_{0};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<std::thread> relays_;
};

// --- Patch roots and game folders ---
// A patch root of several patches, published with kespack, and what a game folder holds
// after a clean install of all of them (relative paths with '/', contents).
struct Release {
  fs::path root;
  std::map<std::string, std::string> files;
  int32_t lastPatch = 0;
  uint64_t bytes = 0;  // of all served files (what one full run receives)
};
// Three patches: folders and a large incompressible file in a package, plain files,
// later patches replacing files of earlier ones, and a notice. big: bytes of the large one.
Release MakeRelease(const fs::path& work, size_t big, uint32_t seed = 1);

// A new game folder with the stand-in game client.
void MakeGame(const fs::path& game);
// Differences between a game folder and the clean install of release, as readable lines
// (empty when identical file by file, patch.inf included). The stand-in game client and
// the stream's error log are not part of an install and are left out.
std::vector<std::string> CompareGame(const fs::path& game, const Release& release);
// The patch number in a game folder's patch.inf (0 without one).
int32_t PatchState(const fs::path& game);

struct ClientRun {
  Exit exit;
  std::string output;
};
// Runs kespatch in game with input as its standard input (empty: /dev/null, every
// question answered Yes and the notice closed), a runtime folder of its own below work
// (so the instance lock is per game folder), and a bound. program is the client to run.
ClientRun RunClient(const fs::path& game, const std::string& input = "", std::chrono::seconds bound = 60s,
                    const char* program = Programs::Client());
pid_t StartClient(const fs::path& game, const fs::path& log);
// The same with another client program and more of its environment (NAME=value).
ClientRun RunProgram(const std::string& program, const fs::path& game, const std::vector<std::string>& env,
                     const std::string& input, std::chrono::seconds bound = 60s);
// kespack publish root with args (from work); the test ends when it fails.
void Publish(const fs::path& work, const fs::path& root, const std::vector<std::string>& args);

// Seconds the soak asks for (KESPATCH_SOAK_SECONDS), or 0 for the bounded test runs.
int SoakSeconds();

}  // namespace robust
